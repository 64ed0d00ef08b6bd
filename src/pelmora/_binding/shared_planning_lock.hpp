// The one planning lock of the process, handed from the SciPy-compatible functions'
// module (pelmora._engine, which owns it) to the estimator objects' module: each module
// carries its own copy of the engine, but both plan with the one FFTW of the process.
#pragma once

#include "py_ref.hpp"

#include <planning_lock.hpp>

namespace pelmora::py {

inline constexpr const char* planning_lock_capsule_name = "pelmora._engine._planning_lock";
inline constexpr const char* planning_lock_attribute = "_planning_lock";

// Puts the owner's lock on its module; false with an exception set.
inline bool offer_planning_lock(PyObject* module) {
    Ref capsule = Ref::steal(PyCapsule_New(&PlanningLock::get(), planning_lock_capsule_name,
                                           nullptr));
    if (!capsule || PyModule_AddObject(module, planning_lock_attribute, capsule.get()) < 0)
        return false;
    capsule.release();  // the module holds it now
    return true;
}

// Imports the owner's module and plans under its lock from now on; false with an
// exception set.
inline bool adopt_planning_lock() {
    Ref owner = Ref::steal(PyImport_ImportModule("pelmora._engine"));
    if (!owner) return false;
    Ref capsule = Ref::steal(PyObject_GetAttrString(owner.get(), planning_lock_attribute));
    if (!capsule) return false;
    void* lock = PyCapsule_GetPointer(capsule.get(), planning_lock_capsule_name);
    if (lock == nullptr) return false;
    PlanningLock::adopt(static_cast<std::mutex*>(lock));
    return true;
}

}  // namespace pelmora::py
