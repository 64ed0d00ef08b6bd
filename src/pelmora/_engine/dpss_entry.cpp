// dpss: the multitaper estimates' tapers and their concentrations; reserve_memory: the
// size check that refuses a taper set (or anything else) before any work.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <dpss.hpp>
#include <fftw_api.hpp>

#include <memory>

namespace pelmora::spectral {

PyObject* dpss(PyObject*, PyObject* args) {
    PyObject *tapers_obj, *ratios_obj;
    unsigned long long points = 0, workers = 1;
    double nw = 0;
    if (!PyArg_ParseTuple(args, "OOKdK:dpss", &tapers_obj, &ratios_obj, &points, &nw, &workers))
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
    if (points < 2 || setup.tapers < 1 || setup.tapers > points || setup.kept > points ||
        setup.kept + 1 < points || !(nw > 0) || !(nw < static_cast<double>(points) / 2))
        return fail(PyExc_ValueError, "need 2 <= points, 1 <= tapers <= points, samples of "
                                      "points or points - 1, and 0 < nw < points / 2");
    auto* tapers = static_cast<double*>(tv.data());
    auto* ratios = static_cast<double*>(rv.data());
    return plan_and_run([&] { return std::make_unique<Dpss>(setup); },
                        [&](Dpss& engine, const std::function<bool()>& poll) {
                            return engine.compute(tapers, ratios, worker_count(workers), poll);
                        });
}

PyObject* reserve_memory(PyObject*, PyObject* args) {
    unsigned long long bytes = 0;
    if (!PyArg_ParseTuple(args, "K:reserve_memory", &bytes)) return nullptr;
    try {
        pelmora::reserve_memory(bytes);
    } catch (...) {
        py::set_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace pelmora::spectral
