// configure_plans and wisdom_files: how the SciPy-compatible functions plan, and where
// they keep what measuring finds.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <plan_cache.hpp>
#include <planner.hpp>

#include <string>

namespace pelmora::spectral {

namespace {

// Two calls work on process-wide planning state: one sets the plan mode and the place for wisdom
// in both precisions, then empties both plan caches; the other reports where each precision's
// wisdom lives and whether its file is usable. Both bind their arguments first, then do the
// engine's part inside run_unlocked, where PlanningLock keeps a report from seeing a half-made
// change. The caches are emptied only after that lock has been given back.
PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    int mode = 0;
    const char* directory = nullptr;
    if (!configure_plans.signature.bind(args, nargs, kwnames, {&mode, &directory}))
        return nullptr;
    if (mode < 0 || mode > 2) return fail(PyExc_ValueError, "unknown plan mode code");
    // Only mode 0 uses the directory; modes 1 and 2 give both stores an empty string. The copy
    // into a std::string is made before run_unlocked starts.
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

PyObject* files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!wisdom_files.signature.bind(args, nargs, kwnames, {})) return nullptr;
    // Plain C++ values carry the answer out of the unlocked part; the Python objects are built
    // from them afterwards.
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
    // Null means an exception is already set; otherwise the result only signals success and its
    // reference is dropped.
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    // The O format takes its own reference, so Py_True and Py_False need no increment here.
    return Py_BuildValue("((sO)(sO))", paths[0].c_str(), usable[0] ? Py_True : Py_False,
                         paths[1].c_str(), usable[1] ? Py_True : Py_False);
}

}  // namespace

constexpr EntryPoint configure_plans{
    {"configure_plans", "mode, directory"},
    configure,
    "How lengths up to 16384 are planned from now on: mode 0 measured fully once per "
    "machine, the wisdom kept in directory (\"\": in memory); 1 measured once per process; "
    "2 estimated. Lets every cached plan go."};

constexpr EntryPoint wisdom_files{
    {"wisdom_files", ""},
    files,
    "((path, usable), (path, usable)): the files of the double and single precision wisdom "
    "(\"\" for none), and whether FFTW takes their text."};

}  // namespace pelmora::spectral
