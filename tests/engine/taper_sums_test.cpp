// Multitaper sums on several workers against one worker: each record's spectra and
// adaptive weights are a worker's own work, so any number of workers, each with its
// own scratch, must give one worker's bits for every way of combining the tapers, with
// cross spectra, complex input and records that must be gathered (time strided).
#include "engine_test_support.hpp"

#include "taper_sums.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::StridedSignal;
using pelmora::TaperCombine;
using pelmora::TaperOutputs;
using pelmora::TaperSetup;
using pelmora::TaperSums;

struct Case {
    const char* what;
    TaperCombine combine;
    bool cross;        // x and y: Σ λ|X|², Σ λ|Y|², Σ λ conj(X)·Y
    bool interleaved;  // channel c of sample i at i·channels + c: records are gathered
    bool complex_input;
    std::uint64_t nperseg, nfft;
};

const Case cases[] = {
    {"fixed psd", TaperCombine::fixed, false, false, false, 100, 128},
    {"fixed cross, interleaved", TaperCombine::fixed, true, true, false, 90, 90},
    {"adaptive", TaperCombine::adaptive, false, false, false, 128, 128},
    {"adaptive, interleaved", TaperCombine::adaptive, false, true, false, 75, 96},
    {"tapered spectra", TaperCombine::tapered, false, false, false, 64, 80},
    {"fixed cross, complex", TaperCombine::fixed, true, false, true, 60, 64},
};

constexpr std::uint64_t channels = 13;
const std::vector<double> eigenvalues = {0.9999, 0.998, 0.97, 0.8, 0.45};

// The channels of one signal in either layout.
template <typename T>
struct Records {
    std::vector<T> memory;
    std::vector<std::ptrdiff_t> offsets;
    StridedSignal<T> view;

    Records(const Case& c, unsigned seed) {
        const std::ptrdiff_t width = c.complex_input ? 2 : 1;
        const auto length = static_cast<std::ptrdiff_t>(c.nperseg);
        const auto count = static_cast<std::ptrdiff_t>(channels);
        memory = random_values<T>(channels * c.nperseg * static_cast<std::size_t>(width), seed);
        for (std::ptrdiff_t ch = 0; ch < count; ++ch)
            offsets.push_back(c.interleaved ? ch * width : ch * length * width);
        view.data = memory.data();
        view.channel_offsets = offsets.data();
        view.stride = c.interleaved ? count * width : width;
        view.length = c.nperseg;
    }
};

struct Sums {
    std::vector<double> xx, yy, xy, dof;
};

template <typename T>
Sums run_sums(const Case& c, const Records<T>& x, const Records<T>& y,
              const std::vector<T>& tapers, unsigned workers) {
    TaperSetup setup;
    setup.geometry.nperseg = c.nperseg;
    setup.geometry.nfft = c.nfft;
    setup.geometry.complex_input = c.complex_input;
    setup.channels = channels;
    setup.tapers = eigenvalues.size();
    setup.combine = c.combine;
    setup.one_sided = !c.complex_input;
    const std::uint64_t bins = setup.geometry.bins(), K = setup.tapers;
    // Filled with a value no sum gives, so that a record left out shows.
    Sums out;
    const bool tapered = c.combine == TaperCombine::tapered;
    out.xx.assign(tapered ? 0 : channels * bins, -7.0);
    out.yy.assign(c.cross ? channels * bins : 0, -7.0);
    out.xy.assign(tapered ? 2 * channels * K * bins : c.cross ? 2 * channels * bins : 0, -7.0);
    out.dof.assign(c.combine == TaperCombine::adaptive ? channels * bins : 0, -7.0);
    auto data = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
    const TaperOutputs outputs{data(out.xx), data(out.yy), data(out.xy), data(out.dof)};
    TaperSums<T> sums(setup, tapers.data(), eigenvalues.data());
    std::uint64_t not_converged = 0;
    EXPECT_TRUE(sums.run(x.view, c.cross ? &y.view : nullptr, outputs, workers,
                         [] { return true; }, &not_converged));
    EXPECT_EQ(not_converged, 0u);
    return out;
}

template <typename T>
class TaperSumsThreads : public ::testing::Test {};
TYPED_TEST_SUITE(TaperSumsThreads, ElementTypes, ElementTypeNames);

TYPED_TEST(TaperSumsThreads, AnyWorkerCountGivesOneWorkersBits) {
    using T = TypeParam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Records<T> x(c, 3), y(c, 4);
        const std::vector<T> tapers = random_window<T>(eigenvalues.size() * c.nperseg, 9);
        const Sums one = run_sums(c, x, y, tapers, 1);
        for (const unsigned workers : {2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            const Sums many = run_sums(c, x, y, tapers, workers);
            expect_same_bits(many.xx, one.xx, "xx");
            expect_same_bits(many.yy, one.yy, "yy");
            expect_same_bits(many.xy, one.xy, "xy");
            expect_same_bits(many.dof, one.dof, "dof");
        }
        for (double v : one.xx) ASSERT_NE(v, -7.0) << "a record was left out";
        for (double v : one.xy) ASSERT_NE(v, -7.0) << "a record was left out";
    }
}

}  // namespace
