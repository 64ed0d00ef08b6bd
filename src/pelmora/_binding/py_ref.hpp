// Owning references, and the released interpreter lock, as scoped objects: shared by
// every extension module of the package.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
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
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() noexcept(false) {
        // Taking the lock back already ended the thread (with_lock): it leaves without
        // the lock, as at shutdown; asking again would end it during its unwind, which
        // terminates the process. (Marked here, not counted by std::uncaught_exceptions:
        // LLVM's runtime does not count the forced unwind there.)
        if (ended_) return;
        restore();
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // Runs f() with the lock taken back, then releases it again: how a long call
    // notices Ctrl-C. The taking back may end the thread as above (the forced unwind
    // then leaves through here: let every frame it passes wait for what uses its stack).
    template <class F>
    auto with_lock(F f) {
        restore();
        struct Release {
            ReleasedGil& gil;
            ~Release() { gil.state_ = PyEval_SaveThread(); }
        } release{*this};
        return f();
    }

private:
    // Marks the end in a destructor, which the forced unwind runs (with LLVM's C++
    // runtime it enters no catch block).
    void restore() {
        struct EndUnlessBack {
            ReleasedGil& gil;
            bool back = false;
            ~EndUnlessBack() {
                if (back) return;
                gil.ended_ = true;
                interpreter_lock_lost.store(true, std::memory_order_relaxed);
            }
        } mark{*this};
        PyEval_RestoreThread(state_);
        mark.back = true;
    }

    PyThreadState* state_;
    bool ended_ = false;
};

// The C++ exception being handled as the Python one it stands for: MemoryError for an
// allocation, RuntimeError for a thread that could not start and for anything else.
// Call it from a catch block; every entry point of every module translates here.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory for the spectral estimate");
    } catch (const std::system_error& e) {
        PyErr_Format(PyExc_RuntimeError, "could not start a worker thread: %s", e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected failure in the spectral engine");
    }
}

// The same for an exception kept for later (once the interpreter lock is back); null, for
// the entry point to return.
inline PyObject* error_from(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

}  // namespace pelmora::py
