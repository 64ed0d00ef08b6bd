// Owning references, and the released interpreter lock, as scoped objects.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <utility>

namespace pelmora::py {

// Set when the interpreter ends a thread that asks for the interpreter lock back during
// shutdown (see ReleasedGil). That thread then unwinds without the lock while the main
// thread tears the interpreter down, so from then on the module releases no reference
// or buffer: what is still held is left to the ending process. (Process-wide rather
// than per thread: thread-local storage in a loaded module is allocated dynamically,
// and reusing it between threads is a race as ThreadSanitizer sees it.)
inline std::atomic<bool> interpreter_lock_lost{false};

// One strong reference, dropped when the holder goes out of scope.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }

    Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    // Swap-based: the reference held before is dropped with the temporary.
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() {
        if (obj_ != nullptr && !interpreter_lock_lost.load(std::memory_order_relaxed))
            Py_DECREF(obj_);
    }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the object.
//
// Taking the lock back can end the thread instead: once shutdown has begun, the
// interpreter stops any other thread that asks for it (a daemon thread still computing)
// with pthread_exit, whose forced unwind must pass through this destructor and every
// frame above it. So the destructor may throw; keep the scope free of other exceptions
// (catch them inside it), since one leaving the scope would meet that throw.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()), unwinding_(std::uncaught_exceptions()) {}
    ~ReleasedGil() noexcept(false) {
        // Left by an unwind (only a cancelled thread's can get here): the thread ends
        // without the lock, as at shutdown; throwing now would terminate the process.
        if (std::uncaught_exceptions() > unwinding_) {
            interpreter_lock_lost.store(true, std::memory_order_relaxed);
            return;
        }
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {  // C code throws nothing: this is the forced unwind
            interpreter_lock_lost.store(true, std::memory_order_relaxed);
            throw;
        }
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
    int unwinding_;
};

}  // namespace pelmora::py
