// The module's functions, each defined in the file of its estimate. A new one is its
// file's `constexpr EntryPoint name{...}`, a line below and a line in module.cpp's table.
#pragma once

#include "argument_table.hpp"

#include <Python.h>

namespace pelmora::spectral {

// A function as Python calls it: by position or keyword, as its signature names them.
using FastCall = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

struct EntryPoint {
    py::Signature signature;
    FastCall call;
    const char* doc;  // after the signature line
};

extern const EntryPoint segment_sums;     // welch_entry.cpp
extern const EntryPoint segment_median;   // welch_entry.cpp
extern const EntryPoint matrix_sums;      // matrix_entry.cpp
extern const EntryPoint segment_spectra;  // spectra_entry.cpp
extern const EntryPoint overlap_add;      // inverse_entry.cpp
extern const EntryPoint taper_sums;       // taper_entry.cpp
extern const EntryPoint lomb_scargle;     // lomb_entry.cpp
extern const EntryPoint configure_plans;  // plans_entry.cpp
extern const EntryPoint wisdom_files;     // plans_entry.cpp
extern const EntryPoint dpss;             // dpss_entry.cpp
extern const EntryPoint reserve_memory;   // dpss_entry.cpp
extern const EntryPoint wavelet_bank;     // wavelet_entry.cpp
extern const EntryPoint filter_bank;      // filter_entry.cpp

}  // namespace pelmora::spectral
