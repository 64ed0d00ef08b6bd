// Typed views: a one-dimensional, C-contiguous, writable buffer of one element type,
// held for as long as the view lives. Every array handed to the engine goes through one.
#pragma once

#include "buffer_view.hpp"

#include <Python.h>

#include <cstddef>

namespace pelmora::py {

enum class Element { Double, DoubleComplex, Float, FloatComplex };

class TypedView {
public:
    TypedView() noexcept = default;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;

    // Acquires obj's buffer as elements of `type`. On refusal, returns false with a
    // Python exception set and nothing acquired.
    bool acquire(PyObject* obj, Element type);

    template <typename T>
    T* data() const noexcept { return static_cast<T*>(buffer_.data()); }
    // Elements in the buffer (its single extent).
    std::size_t size() const noexcept { return size_; }

private:
    void reset() noexcept;

    BufferView buffer_;
    std::size_t size_ = 0;
};

}  // namespace pelmora::py
