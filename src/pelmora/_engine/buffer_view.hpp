// A Python buffer held for as long as the view lives, with its shape and strides.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelmora::spectral {

class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }

    // Acquires obj's buffer (read-only or writable) with strides and format. False
    // with a Python exception set on refusal.
    bool acquire(PyObject* obj, bool writable) {
        const int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
        if (PyObject_GetBuffer(obj, &view, flags) < 0) return false;
        held = true;
        return true;
    }

    // The element type's format without a native byte-order mark ("d", "Zf", ...).
    const char* format() const {
        const char* f = view.format != nullptr ? view.format : "B";
        if (*f == '=' || *f == '<' || *f == '@') ++f;
        return f;
    }

    // Whether the element type is `format` ("d", "f", "Zd" or "Zf").
    bool is(const char* format) const { return std::strcmp(this->format(), format) == 0; }

    int ndim() const noexcept { return view.ndim; }
    Py_ssize_t shape(int axis) const noexcept { return view.shape[axis]; }
    Py_ssize_t stride(int axis) const noexcept { return view.strides[axis]; }
    Py_ssize_t itemsize() const noexcept { return view.itemsize; }
    void* data() const noexcept { return view.buf; }
    Py_ssize_t bytes() const noexcept { return view.len; }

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

}  // namespace pelmora::spectral
