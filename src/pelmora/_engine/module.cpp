// The native module of the SciPy-compatible functions: its function table, constants
// and start.
#include "codes.hpp"
#include "entry_points.hpp"
#include "shared_planning_lock.hpp"

#include <fftw3.h>
#include <kernels.hpp>
#include <thread_pool.hpp>
#include <worker_limit.hpp>

#include <cstddef>
#include <iterator>
#include <string>

namespace {

using namespace pelmora::spectral;

// Every function of the module, in the order help() lists them.
const EntryPoint* const entry_points[] = {
    &segment_sums,
    &segment_median,
    &matrix_sums,
    &segment_spectra,
    &overlap_add,
    &taper_sums,
    &lomb_scargle,
    &configure_plans,
    &wisdom_files,
    &dpss,
    &reserve_memory,
    &wavelet_bank,
    &filter_bank,
};

// The method table Python reads, with each docstring led by its signature.
struct MethodTable {
    std::string docs[std::size(entry_points)];
    PyMethodDef methods[std::size(entry_points) + 1] = {};

    MethodTable() {
        for (std::size_t i = 0; i < std::size(entry_points); ++i) {
            const EntryPoint& e = *entry_points[i];
            docs[i] = e.signature.docstring(e.doc);
            methods[i] = {e.signature.function(), reinterpret_cast<PyCFunction>(
                                                      reinterpret_cast<void (*)()>(e.call)),
                          METH_FASTCALL | METH_KEYWORDS, docs[i].c_str()};
        }
    }
};

int exec_module(PyObject* module) {
    const bool ready = pelmora::py::offer_planning_lock(module) && export_codes(module) &&
                       PyModule_AddIntConstant(module, "MAX_WORKERS", pelmora::max_workers) == 0;
    return ready ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The plan cache, the thread pool and the planning lock are the process's.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // Without the interpreter lock: what the calls share (the plan cache, the thread
    // pool, FFTW's planner) has a lock of its own, and the module has no state.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Made on the first import; a second one (after the module left sys.modules) gets it again.
PyModuleDef* engine_module() {
    static MethodTable table;
    static PyModuleDef module = {PyModuleDef_HEAD_INIT, "_engine", nullptr, 0, table.methods,
                                 module_slots, nullptr, nullptr, nullptr};
    return &module;
}

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) {
    // Other libraries in the process may plan with FFTW too: serialise every planner call.
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();
    // Process-wide state that calls would otherwise set up on first use, on threads
    // running without the interpreter lock, is set up now: a fork midway through such a
    // first use would leave the child waiting for it.
    pelmora::detail::choose_loops();
    pelmora::ThreadPool::shared();
    return PyModuleDef_Init(engine_module());
}
