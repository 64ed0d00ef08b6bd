// What the module builds once at import and keeps for the life of the process:
// interned names, constructor defaults, and the module object itself.
#pragma once

#include "py_ref.hpp"

namespace pelmora::py {

struct Names {
    PyObject* numpy;
    PyObject* signal;
    PyObject* dtype;
    PyObject* float64;
    PyObject* float32;
    PyObject* complex128;
    PyObject* complex64;
    PyObject* ascontiguousarray;
    PyObject* zeros;
    PyObject* mean;
    PyObject* astype;
    PyObject* get_window;
    PyObject* fft;
    PyObject* rfftfreq;
    PyObject* Nft;
    PyObject* Nout;
    PyObject* dtype_keyword;  // ("dtype",): keyword names of a vectorcall
};

struct Defaults {
    PyObject* one;      // rate and threads
    PyObject* half;     // step
    PyObject* hann;     // window
    PyObject* box;      // the window name that means no window
    PyObject* empty;    // format specification for the threads message
    PyObject* float64;  // dtype of CDensor, read from numpy at import
    PyObject* float32;  // dtype of CDensor32
    PyObject* numpy_dtype;  // numpy.dtype, called to check the dtype argument
};

inline Names names{};
inline Defaults defaults{};
inline PyObject* module_object = nullptr;

// Interns the names and builds the numeric and text defaults; false with an exception set.
bool init_constants();

// numpy and scipy.signal as bound in the module's namespace now (new references).
Ref numpy_module();
Ref signal_module();

}  // namespace pelmora::py
