// The one exception no catch may keep: the forced unwind with which glibc ends a thread
// (pthread_exit; CPython ends its daemon threads so when they ask for the interpreter
// lock during shutdown). It has to run to the thread's start, or the process aborts.
#pragma once

#include <cxxabi.h>
#include <exception>

namespace pelmora {

// Runs f(); an exception f throws is kept in `failure` (the first one: an earlier one
// stays), except the forced unwind, which goes on. GCC's C++ runtime gives the forced
// unwind a type of its own, to be rethrown. LLVM's (libc++abi) enters even a catch (...)
// for it and aborts however that block ends, so there only C++ exceptions are caught:
// everything the engine throws derives from std::exception. Cleanups on the way of a
// forced unwind belong in destructors, which both runtimes run.
//
// The forced unwind carries no C++ object: GCC's runtime binds the reference of its catch
// below to address zero, which UndefinedBehaviorSanitizer's null check (in the ASan lane,
// where it halts) reports as a null reference, ending every thread the interpreter ends
// inside a call. That check only is left out of this function, which is not inlined:
// GCC instruments an inlined copy as its caller, attribute or not.
template <class F>
__attribute__((noinline, no_sanitize("null"))) void keep_failure(F&& f,
                                                                 std::exception_ptr& failure) {
    try {
        f();
    }
#if defined(_LIBCPP_VERSION)
    catch (const std::exception&) {
        if (!failure) failure = std::current_exception();
    }
#else
    catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
#endif
}

}  // namespace pelmora
