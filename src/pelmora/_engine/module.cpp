// The native module of the SciPy-compatible functions: its function table and start.
#include "entry_points.hpp"
#include "shared_planning_lock.hpp"

#include <fftw3.h>
#include <kernels.hpp>
#include <thread_pool.hpp>

namespace {

using namespace pelmora::spectral;

PyMethodDef functions[] = {
    {"segment_sums", segment_sums, METH_VARARGS,
     "segment_sums(x, y, window, xx, yy, xy, nperseg, hop, nfft, detrend, combine, "
     "segments, workers)\n\nCombines the unscaled segment spectra of x (and y) along the last "
     "axis into the given float64/complex128 outputs: |X|^2, |Y|^2 and conj(X)*Y per "
     "channel. detrend: 0 none, 1 constant, 2 linear; combine: 0 sum, 1 one row per "
     "segment, 2 max hold, 3 min hold."},
    {"segment_median", segment_median, METH_VARARGS,
     "segment_median(values, out, workers)\n\nMedian over axis 1 of a C-contiguous float64 "
     "array of shape (channels, segments, columns), into out (channels, columns)."},
    {"matrix_sums", matrix_sums, METH_VARARGS,
     "matrix_sums(x, window, out, nperseg, hop, nfft, detrend, mode, segments, channels, "
     "workers)\n\nx: (groups..., channels, time). mode 0: out complex128 (groups..., channels, "
     "channels, bins) gets sum over segments of conj(X_i)*X_j; mode 1: out (groups..., "
     "channels, segments, bins) gets every segment's spectrum."},
    {"segment_spectra", segment_spectra, METH_VARARGS,
     "segment_spectra(x, window, out, weight, fold_one_sided, nperseg, hop, nfft, detrend, "
     "form, two_sided, segments, workers)\n\nEvery segment's spectrum of x along its last "
     "axis into out (x's leading shape, then bins, then segments; any strides), times "
     "weight (twice that on the folded bins of a one-sided power spectrum). form: "
     "0 |X|^2, 1 X, 2 |X|, 3 arg X."},
    {"overlap_add", overlap_add, METH_VARARGS,
     "overlap_add(z, weights, divisors, out, nfft, hop, rotation, head, tail, workers)\n\n"
     "The inverse transform (length nfft; c2r into a real out, c2c into a complex one) of "
     "every spectrum of z (..., segments, bins; any strides), read from sample rotation on "
     "(circularly), its first len(weights) samples times weights, added hop apart into out "
     "(..., rows, hop; contiguous), each row then divided by its row of divisors: j for "
     "rows j < head, head for head <= j < tail, head + 1 + j - tail beyond."},
    {"taper_sums", taper_sums, METH_VARARGS,
     "taper_sums(x, y, tapers, weights, xx, yy, xy, dof, nfft, detrend, combine, one_sided, "
     "max_iter, workers)\n\nEach record of x (and y) along its last axis transformed once "
     "per taper (tapers: K rows as long as the record). combine 0: xx, yy, xy get "
     "sum_k weights[k]*|X_k|^2, ...*|Y_k|^2, ...*conj(X_k)*Y_k; 1: xx gets Thomson's "
     "adaptive estimate sum d_k^2 |X_k|^2 / sum d_k^2 and dof its degrees of freedom; 2: "
     "xy (records, K, bins) gets every X_k. Returns how many records' adaptive weights did "
     "not settle."},
    {"lomb_scargle", lomb_scargle, METH_VARARGS,
     "lomb_scargle(t, y, weights, freqs, out, even_grid, step, floating_mean, normalization, "
     "workers[, sums])\n\nThe Lomb-Scargle periodogram of samples y at times t (weights "
     "summing to 1) at angular frequencies freqs into out; even_grid: freqs[k] = freqs[0] + "
     "k*step. normalization 0: power (N/4 units), 1: normalized, 2: complex amplitudes. "
     "sums (flat, 6 rows of len(freqs): sum w cos, w sin, w cos^2, w cos sin, wy cos, wy sin) "
     "are finished instead of summed."},
    {"configure_plans", configure_plans, METH_VARARGS,
     "configure_plans(mode, directory)\n\nHow lengths up to 16384 are planned from now on: "
     "mode 0 measured fully once per machine, the wisdom kept in directory (\"\": in "
     "memory); 1 measured once per process; 2 estimated. Lets every cached plan go."},
    {"wisdom_files", wisdom_files, METH_NOARGS,
     "wisdom_files()\n\n((path, usable), (path, usable)): the files of the double and "
     "single precision wisdom (\"\" for none), and whether FFTW takes their text."},
    {"dpss", dpss, METH_VARARGS,
     "dpss(tapers, ratios, points, nw, workers)\n\nThe discrete prolate spheroidal sequences "
     "of `points` samples and time-halfbandwidth nw (those of "
     "scipy.signal.windows.dpss(points, nw, K)): tapers (K, samples), float64, gets the first "
     "`samples` (points, or points - 1 for a periodic taper) of each, ratios (K,) their "
     "concentrations."},
    {"reserve_memory", reserve_memory, METH_VARARGS,
     "reserve_memory(bytes)\n\nMemoryError unless an allocation of `bytes` would succeed "
     "now (it is made and given back untouched)."},
    {"wavelet_bank", wavelet_bank, METH_VARARGS,
     "wavelet_bank(x, kernels, lengths, weights, out, tapers, first, step, count, output, "
     "workers)\n\nEvery signal of x (epochs, channels, times; real or complex) convolved ('same' mode) "
     "with every kernel (concatenated in kernels, lengths[k] each, tapers x freqs), kept at "
     "samples first + j*step, j < count. output 0 complex, 1 phase, 2 power, 3 avg_power, "
     "4 itc, 5 avg_power_itc, as tfr_array_morlet and tfr_array_multitaper give them; "
     "weights: None or one per kernel."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    return pelmora::py::offer_planning_lock(module) ? 0 : -1;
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

PyModuleDef engine_module = {PyModuleDef_HEAD_INIT, "_engine", nullptr, 0, functions,
                             module_slots, nullptr, nullptr, nullptr};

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
    return PyModuleDef_Init(&engine_module);
}
