// filter_bank: the native half of cwt and scalogram (pelmora/timefreq/bank.py).
#include "entry_points.hpp"
#include "native_call.hpp"

#include <filter_bank.hpp>

#include <memory>
#include <vector>

namespace pelmora::spectral {

namespace {

// Plain pointers filled by the signature's bind; the struct owns no reference and drops none.
struct Arguments {
    PyObject *x, *kernels, *lengths, *origins, *blocks, *groups, *out;
    unsigned long long workers;
};

// A contiguous int64 array of `count` values (count 0: any length, given back), or
// false with ValueError naming it.
bool int64_values(PyObject* obj, BufferView& view, const char* message,
                  std::uint64_t* count, const long long** values) {
    if (!view.acquire(obj, false)) return false;
    // An int64 may arrive as "q" or "l" depending on the platform, and the itemsize test refuses a
    // 4-byte "l". The length is compared as total bytes, not by shape, so blocks may be flat or
    // (rows, 3): two rows are 48 bytes, or 6 values, either way.
    if (!(view.is("q") || view.is("l")) || view.itemsize() != 8 || !c_contiguous(view) ||
        (*count != 0 && static_cast<std::uint64_t>(view.bytes()) / 8 != *count)) {
        fail(PyExc_ValueError, message);
        return false;
    }
    *count = static_cast<std::uint64_t>(view.bytes()) / 8;
    *values = static_cast<const long long*>(view.data());
    // values points into the buffer, so it is good only while the caller keeps view alive.
    return true;
}

// T is the real type of the signal's precision; complex data is handled as pairs of T. The caller
// has already made sure xv has two axes. Checks go from blocks to kernels to groups to output,
// each relying on the sizes the earlier ones settled.
template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, bool complex_input) {
    const bool single = sizeof(T) == sizeof(float);
    const char* real_format = single ? "f" : "d";
    const char* complex_format = single ? "Zf" : "Zd";
    // These views stay at function scope because set, group_of and the output pointer refer to
    // their memory until the engine has finished.
    BufferView kv, lv, gv, bv, qv, ov;
    FilterBankSetup setup;
    setup.signals = static_cast<std::uint64_t>(xv.shape(0));
    setup.length = static_cast<std::uint64_t>(xv.shape(1));
    setup.complex_input = complex_input;
    const bool by_spectra = a.lengths == Py_None;

    std::uint64_t rows = 0;
    const long long* block_values = nullptr;
    if (!int64_values(a.blocks, bv, "blocks must be a contiguous int64 array of (length, "
                      "hop, before) rows", &rows, &block_values))
        return nullptr;
    // rows counts int64 values here, three to a block: 6 values make two groups, while 7 are
    // refused.
    if (rows == 0 || rows % 3 != 0)
        return fail(PyExc_ValueError, "blocks must hold (length, hop, before) rows");
    std::vector<FilterGroup> groups(rows / 3);
    for (std::uint64_t i = 0; i < groups.size(); ++i) {
        const long long* r = block_values + 3 * i;
        // Signs are checked before the casts below, which would turn -1 into a huge unsigned
        // length.
        if (r[0] < 1 || r[1] < 1 || r[2] < 0)
            return fail(PyExc_ValueError, "every block needs a length and a hop");
        groups[i].length = static_cast<std::uint64_t>(r[0]);
        groups[i].hop = static_cast<std::uint64_t>(r[1]);
        groups[i].before = static_cast<std::uint64_t>(r[2]);
    }

    FilterSet<T> set;
    std::vector<std::uint64_t> lengths, offsets, origins;
    if (!kv.acquire(a.kernels, false)) return nullptr;
    if (by_spectra) {
        // Spectra are already transformed at one block length, so there is a single block row to
        // belong to and no sample origins to give.
        if (groups.size() != 1 || a.origins != Py_None || a.groups != Py_None)
            return fail(PyExc_ValueError, "spectra take one block row, no origins, no groups");
        if (!kv.is(complex_format) || kv.ndim() != 2 || !c_contiguous(kv) ||
            !kv.aligned_to(sizeof(T)) ||
            static_cast<std::uint64_t>(kv.shape(1)) != groups[0].length)
            return fail(PyExc_ValueError, "spectra must be a contiguous complex array of the "
                                          "signal's precision, a block length per row");
        setup.filters = static_cast<std::uint64_t>(kv.shape(0));
        set.spectra = static_cast<const T*>(kv.data());
        setup.hermitian = false;
    } else {
        // Starting at 0, count takes its value from lengths and then binds origins to it: three
        // lengths require three origins.
        std::uint64_t count = 0;
        const long long *given_lengths = nullptr, *given_origins = nullptr;
        if (!int64_values(a.lengths, lv, "lengths must be a contiguous int64 array", &count,
                          &given_lengths) ||
            !int64_values(a.origins, qv, "origins must hold one int64 per kernel", &count,
                          &given_origins))
            return nullptr;
        setup.filters = count;
        // Only a real signal with real kernels gives a real output. A real signal with complex
        // kernels is accepted too, but takes the complex path.
        setup.hermitian = !complex_input && kv.is(real_format);
        if (!(setup.hermitian || kv.is(complex_format)) || kv.ndim() != 1 ||
            !c_contiguous(kv) || !kv.aligned_to(sizeof(T)))
            return fail(PyExc_ValueError, "kernels must be one contiguous array of the "
                                          "signal's precision (complex for a complex signal)");
        std::uint64_t total = 0;
        lengths.resize(count);
        offsets.resize(count);
        origins.resize(count);
        // Offsets are the running sum of the lengths, locating each kernel in the concatenated
        // samples: lengths 3 and 5 give offsets 0 and 3 and a total of 8, which kernels must match
        // exactly.
        for (std::uint64_t k = 0; k < count; ++k) {
            if (given_lengths[k] < 1 || given_origins[k] < 0 ||
                given_origins[k] >= given_lengths[k])
                return fail(PyExc_ValueError,
                            "every kernel needs a sample, its origin among them");
            lengths[k] = static_cast<std::uint64_t>(given_lengths[k]);
            origins[k] = static_cast<std::uint64_t>(given_origins[k]);
            offsets[k] = total;
            total += lengths[k];
        }
        if (static_cast<std::uint64_t>(kv.shape(0)) != total)
            return fail(PyExc_ValueError, "kernels must be as long as the lengths add up to");
        set.values = static_cast<const T*>(kv.data());
        // set keeps bare pointers into these vectors, so they must not be resized from here on.
        set.lengths = lengths.data();
        set.offsets = offsets.data();
        set.origins = origins.data();
    }

    std::uint64_t count = setup.filters;
    const long long* group_of = nullptr;
    // With groups None, group_of stays null and the loop below puts every kernel in row 0.
    if (a.groups != Py_None &&
        !int64_values(a.groups, gv, "groups must hold one int64 per kernel", &count, &group_of))
        return nullptr;
    for (std::uint64_t k = 0; k < setup.filters; ++k) {
        const long long at = group_of != nullptr ? group_of[k] : 0;
        if (at < 0 || static_cast<std::uint64_t>(at) >= groups.size())
            return fail(PyExc_ValueError, "a kernel's group must be a row of blocks");
        FilterGroup& group = groups[static_cast<std::uint64_t>(at)];
        const std::uint64_t origin = set.origin(k);
        // The kept samples and the kernel lie within the block.
        if (group.before + origin + group.hop > group.length ||
            (!by_spectra && lengths[k] > group.length))
            return fail(PyExc_ValueError, "a kernel's kept samples must lie within its block");
        // Kernels are visited in order, so each group's members are ascending.
        group.members.push_back(k);
    }

    if (!ov.acquire(a.out, true)) return nullptr;
    // Values of T per output sample: two for a complex output. Two kernels, three signals and 100
    // times then need 2 * 2 * 3 * 100 = 1200 values.
    const std::uint64_t width = setup.hermitian ? 1 : 2;
    if (!ov.is(setup.hermitian ? real_format : complex_format) || !c_contiguous(ov) ||
        !ov.aligned_to(sizeof(T)) ||
        static_cast<std::uint64_t>(ov.bytes()) / sizeof(T) !=
            width * setup.filters * setup.signals * setup.length)
        return fail(PyExc_ValueError, "output has the wrong type or size");
    if (!xv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "signal must be aligned");

    std::vector<std::ptrdiff_t> signal_offsets;
    StridedSignal<T> sig;
    if (!describe(xv, setup.signals, &sig, &signal_offsets)) return nullptr;
    // groups is moved into the engine, so the first lambda can build it only once and groups must
    // not be read afterwards. The pointers in set still lead to the vectors and views above, which
    // outlive this call.
    return plan_and_run(
        [&] { return std::make_unique<FilterBank<T>>(setup, set, std::move(groups)); },
        [&](FilterBank<T>& engine, const std::function<bool()>& poll) {
            return engine.run(sig, static_cast<T*>(ov.data()), worker_count(a.workers), poll);
        });
}

// Does the checks that don't depend on precision, then hands over to run for the signal's element
// type.
PyObject* filter_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    if (!filter_bank.signature.bind(args, nargs, kwnames,
                                    {&a.x, &a.kernels, &a.lengths, &a.origins, &a.blocks,
                                     &a.groups, &a.out, &a.workers}))
        return nullptr;
    BufferView xv;
    if (!xv.acquire(a.x, false)) return nullptr;
    // Must come before shape(1) is read, since BufferView does not check the axis.
    if (xv.ndim() != 2) return fail(PyExc_ValueError, "signal must be (signals, times)");
    if (xv.shape(1) == 0) return fail(PyExc_ValueError, "signal must have samples");
    // real serves only for its type, which picks the T of run; its value is not used.
    return by_element_type(xv, [&](auto real, bool complex_input) {
        return run<decltype(real)>(a, xv, complex_input);
    });
}

}  // namespace

constexpr EntryPoint filter_bank{
    {"filter_bank", "x, kernels, lengths, origins, blocks, groups, out, workers"},
    filter_call,
    "Every signal of x (signals, times; real or complex) filtered by every kernel, by FFT "
    "overlap-save, into out (kernels, signals, times). kernels: samples concatenated "
    "(lengths[k] each, origins[k] the sample at time 0; real kernels of a real signal give "
    "a real out), or with lengths, origins and groups None a (kernels, L) array of spectra "
    "at the one block length L. blocks: int64 (length, hop, before) rows; groups: each "
    "kernel's row (None: row 0). out[k, s, i] = sum_m x[s, m] h_k[i + origin_k - m] where "
    "before >= lengths[k] - 1 - origins[k]."};

}  // namespace pelmora::spectral
