// configure_plans and wisdom_files: how the SciPy-compatible functions plan, and where
// they keep what measuring finds.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <plan_cache.hpp>
#include <planner.hpp>

#include <string>

namespace pelmora::spectral {

// configure_plans(mode, directory): mode 0 machine, 1 process, 2 estimate; directory
// the cache directory for mode 0 ("" keeps the wisdom in memory only).
PyObject* configure_plans(PyObject*, PyObject* args) {
    int mode = 0;
    const char* directory = nullptr;
    if (!PyArg_ParseTuple(args, "is:configure_plans", &mode, &directory)) return nullptr;
    if (mode < 0 || mode > 2) return fail(PyExc_ValueError, "unknown plan mode code");
    const std::string where = mode == 0 ? directory : "";
    return run_unlocked([&](const std::function<bool()>&) {
        {
            PlanningLock::Guard planning(PlanningLock::get());
            set_plan_mode(static_cast<PlanMode>(mode));
            KeptWisdom<double>::instance().keep_in(where);
            KeptWisdom<float>::instance().keep_in(where);
        }
        // Not under the planning lock: a plan let go is destroyed under it.
        PlanCache<double>::clear();
        PlanCache<float>::clear();
        return true;
    });
}

// wisdom_files(): ((path, usable) for double, then for single precision); path "" when
// the wisdom is kept in memory only, usable false when FFTW refuses the file's text.
PyObject* wisdom_files(PyObject*, PyObject*) {
    std::string paths[2];
    bool usable[2] = {true, true};
    PyObject* done = run_unlocked([&](const std::function<bool()>&) {
        PlanningLock::Guard planning(PlanningLock::get());
        paths[0] = KeptWisdom<double>::instance().path();
        usable[0] = KeptWisdom<double>::instance().file_is_usable();
        paths[1] = KeptWisdom<float>::instance().path();
        usable[1] = KeptWisdom<float>::instance().file_is_usable();
        return true;
    });
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    return Py_BuildValue("((sO)(sO))", paths[0].c_str(), usable[0] ? Py_True : Py_False,
                         paths[1].c_str(), usable[1] ? Py_True : Py_False);
}

}  // namespace pelmora::spectral
