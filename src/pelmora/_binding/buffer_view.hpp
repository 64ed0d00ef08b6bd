// A Python buffer held for as long as the view lives, with its shape and strides: the
// one owner of a Py_buffer in the package.
#pragma once

#include "py_ref.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelmora::py {

class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // Acquires obj's buffer (read-only or writable) with strides and format. False
    // with a Python exception set on refusal.
    bool acquire(PyObject* obj, bool writable) {
        return acquire_with(obj, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO);
    }

    // The same with the buffer protocol's own request flags.
    bool acquire_with(PyObject* obj, int flags) {
        release();
        if (PyObject_GetBuffer(obj, &view, flags) < 0) return false;
        held = true;
        return true;
    }

    // Gives the buffer back (not after the thread lost the interpreter lock at
    // shutdown: see py_ref.hpp).
    void release() noexcept {
        if (held && !interpreter_lock_lost.load(std::memory_order_relaxed))
            PyBuffer_Release(&view);
        held = false;
    }

    // The element type's format without a native byte-order mark ("d", "Zf", ...).
    const char* format() const {
        const char* f = view.format != nullptr ? view.format : "B";
        if (*f == '=' || *f == '<' || *f == '@') ++f;
        return f;
    }

    // Whether the element type is `format` ("d", "f", "Zd" or "Zf").
    bool is(const char* format) const { return std::strcmp(this->format(), format) == 0; }

    bool held_now() const noexcept { return held; }
    int ndim() const noexcept { return view.ndim; }
    Py_ssize_t shape(int axis) const noexcept { return view.shape[axis]; }
    Py_ssize_t stride(int axis) const noexcept { return view.strides[axis]; }
    Py_ssize_t itemsize() const noexcept { return view.itemsize; }
    void* data() const noexcept { return view.buf; }
    Py_ssize_t bytes() const noexcept { return view.len; }
    const char* raw_format() const noexcept { return view.format; }

    // Whether every element, and the step between elements along each axis, is a whole
    // number of `unit`-byte values from an address aligned to `unit`.
    bool aligned_to(std::size_t unit) const noexcept {
        if (reinterpret_cast<std::uintptr_t>(view.buf) % unit != 0) return false;
        for (int a = 0; a < view.ndim; ++a)
            if (view.strides[a] % static_cast<Py_ssize_t>(unit) != 0) return false;
        return true;
    }

private:
    Py_buffer view{};
    bool held = false;
};

}  // namespace pelmora::py
