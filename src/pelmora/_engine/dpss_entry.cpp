// dpss: the multitaper estimates' tapers and their concentrations; reserve_memory: the
// size check that refuses a taper set (or anything else) before any work.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <dpss.hpp>
#include <fftw_api.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// Binds the arguments, holds both arrays, and checks them against points and nw before any engine
// is made. The taper count and the kept samples are read from the shape of tapers, so the caller
// doesn't pass them separately.
PyObject* tapers_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject *tapers_obj, *ratios_obj;
    unsigned long long points = 0, workers = 1;
    double nw = 0;
    if (!dpss.signature.bind(args, nargs, kwnames,
                             {&tapers_obj, &ratios_obj, &points, &nw, &workers}))
        return nullptr;
    BufferView tv, rv;
    if (!tv.acquire(tapers_obj, true) || !rv.acquire(ratios_obj, true)) return nullptr;
    if (!tv.is("d") || tv.ndim() != 2 || !c_contiguous(tv) || !tv.aligned_to(sizeof(double)))
        return fail(PyExc_ValueError, "tapers must be a contiguous (tapers, samples) float64 array");
    DpssSetup setup;
    setup.points = points;
    setup.tapers = static_cast<std::uint64_t>(tv.shape(0));
    setup.kept = static_cast<std::uint64_t>(tv.shape(1));
    setup.nw = nw;
    if (!rv.is("d") || rv.ndim() != 1 || !c_contiguous(rv) ||
        static_cast<std::uint64_t>(rv.shape(0)) != setup.tapers)
        return fail(PyExc_ValueError, "ratios must be float64, one per taper");
    // With points = 8, kept may be 8 or 7: 6 fails because 6 + 1 < 8. The nw tests are written
    // negated so that a NaN, for which every comparison is false, is refused too; for 8 points nw
    // = 3.5 passes and 4 does not.
    if (points < 2 || setup.tapers < 1 || setup.tapers > points || setup.kept > points ||
        setup.kept + 1 < points || !(nw > 0) || !(nw < static_cast<double>(points) / 2))
        return fail(PyExc_ValueError, "need 2 <= points, 1 <= tapers <= points, samples of "
                                      "points or points - 1, and 0 < nw < points / 2");
    auto* tapers = static_cast<double*>(tv.data());
    auto* ratios = static_cast<double*>(rv.data());
    // Both lambdas capture locals by reference, and tapers and ratios point into tv and rv, which
    // give their buffers back only after this call has returned.
    return plan_and_run([&] { return std::make_unique<Dpss>(setup); },
                        [&](Dpss& engine, const std::function<bool()>& poll) {
                            return engine.compute(tapers, ratios, worker_count(workers), poll);
                        });
}

PyObject* reserve_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    unsigned long long bytes = 0;
    if (!reserve_memory.signature.bind(args, nargs, kwnames, {&bytes})) return nullptr;
    // No C++ exception may pass into the interpreter's C frames, so a failure is translated here,
    // std::bad_alloc to MemoryError. The call is qualified because plain reserve_memory names the
    // EntryPoint in this namespace.
    try {
        pelmora::reserve_memory(bytes);
    } catch (...) {
        py::set_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// The extern declaration in entry_points.hpp gives this constant external linkage, which constexpr
// alone would not, and lets tapers_call use it above its definition.
constexpr EntryPoint dpss{
    {"dpss", "tapers, ratios, points, nw, workers"},
    tapers_call,
    "The discrete prolate spheroidal sequences of `points` samples and time-halfbandwidth nw "
    "(those of scipy.signal.windows.dpss(points, nw, K)): tapers (K, samples), float64, gets "
    "the first `samples` (points, or points - 1 for a periodic taper) of each, ratios (K,) "
    "their concentrations."};

constexpr EntryPoint reserve_memory{
    {"reserve_memory", "bytes"},
    reserve_call,
    "MemoryError unless an allocation of `bytes` would succeed now (it is made and given "
    "back untouched)."};

}  // namespace pelmora::spectral
