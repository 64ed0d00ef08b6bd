// The module's functions, each defined in the file of its estimate.
#pragma once

#include <Python.h>

namespace pelmora::spectral {

PyObject* segment_sums(PyObject* self, PyObject* args);    // welch_entry.cpp
PyObject* segment_median(PyObject* self, PyObject* args);  // welch_entry.cpp
PyObject* matrix_sums(PyObject* self, PyObject* args);     // matrix_entry.cpp
PyObject* segment_spectra(PyObject* self, PyObject* args);  // spectra_entry.cpp
PyObject* overlap_add(PyObject* self, PyObject* args);      // inverse_entry.cpp
PyObject* taper_sums(PyObject* self, PyObject* args);       // taper_entry.cpp
PyObject* lomb_scargle(PyObject* self, PyObject* args);     // lomb_entry.cpp
PyObject* configure_plans(PyObject* self, PyObject* args);  // plans_entry.cpp
PyObject* wisdom_files(PyObject* self, PyObject* args);     // plans_entry.cpp
PyObject* dpss(PyObject* self, PyObject* args);             // dpss_entry.cpp
PyObject* reserve_memory(PyObject* self, PyObject* args);   // dpss_entry.cpp
PyObject* wavelet_bank(PyObject* self, PyObject* args);     // wavelet_entry.cpp

}  // namespace pelmora::spectral
