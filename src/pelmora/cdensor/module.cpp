// Module initialisation: constants, the two classes, numpy and scipy.signal.
#include "element_traits.hpp"
#include "estimator_type.hpp"
#include "module_state.hpp"
#include "shared_planning_lock.hpp"

#include <fftw3.h>
#include <kernels.hpp>

namespace {

using pelmora::py::Ref;

#ifdef PELMORA_FAULT_INJECTION
// Test builds only: _inject_faults(k_thread_start, k_allocation) makes the k-th thread
// start or the k-th engine allocation after this call fail (-1: never) and returns how
// many of each the engine made since the previous call.
PyObject* inject_faults(PyObject*, PyObject* args) {
    long thread_start_at = -1, allocation_at = -1;
    if (!PyArg_ParseTuple(args, "|ll:_inject_faults", &thread_start_at, &allocation_at))
        return nullptr;
    auto& faults = pelmora::detail::fault_injection;
    PyObject* counts =
        Py_BuildValue("(ll)", faults.thread_starts.load(), faults.allocations.load());
    if (counts != nullptr) faults.arm(thread_start_at, allocation_at);
    return counts;
}

PyMethodDef module_functions[] = {
    {"_inject_faults", inject_faults, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#else
PyMethodDef* const module_functions = nullptr;
#endif


bool add_object(PyObject* module, const char* name, PyObject* value) {
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

template <class Traits>
bool add_class(PyObject* module) {
    PyTypeObject* type = pelmora::py::estimator_type<Traits>();
    return PyType_Ready(type) == 0 &&
           add_object(module, Traits::short_name, reinterpret_cast<PyObject*>(type));
}

// Fills the module made by the import system; -1 with an exception set.
int exec_module(PyObject* module_arg) {
    using namespace pelmora::py;
    Ref module = Ref::borrow(module_arg);
    // Estimators are made and freed on whatever Python thread calls them, and other
    // libraries in the process may plan with FFTW too: serialise every planner call.
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();

    if (!adopt_planning_lock() || !init_constants()) return -1;
    if (!add_class<Float64Traits>(module.get()) || !add_class<Float32Traits>(module.get()))
        return -1;

    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    Ref dtype = Ref::steal(PyObject_GetAttr(numpy.get(), names.dtype));
    if (!dtype || !add_object(module.get(), "numpy", numpy.get())) return -1;
    Ref signal = Ref::steal(PyImport_ImportModule("scipy.signal"));
    if (!signal || !add_object(module.get(), "signal", signal.get())) return -1;
    Ref float64 = Ref::steal(PyObject_GetAttr(numpy.get(), names.float64));
    Ref float32 = float64 ? Ref::steal(PyObject_GetAttr(numpy.get(), names.float32)) : Ref();
    if (!float32) return -1;

    // Kept for the life of the process, like the module itself.
    Py_XSETREF(defaults.numpy_dtype, dtype.release());
    Py_XSETREF(defaults.float64, float64.release());
    Py_XSETREF(defaults.float32, float32.release());
    Py_XSETREF(module_object, module.release());
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The classes are static types and the constants process-wide: one interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // Without the interpreter lock: every call holds its object's call lock, plans
    // under the planning lock, and the constants are written once, at import.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef cdensor_module = {PyModuleDef_HEAD_INIT, "cdensor", nullptr, 0, module_functions,
                              module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_cdensor(void) {
    // The loops' choice of copy is made now, not by the first call's worker threads (a
    // fork midway through it would leave the child waiting).
    pelmora::detail::choose_loops();
    return PyModuleDef_Init(&cdensor_module);
}
