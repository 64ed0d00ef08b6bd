// The floor under one estimate: EXECUTES real-to-complex transforms of NFT samples on an
// ESTIMATE plan between distinct fftw_malloc'd buffers, as the engine plans them, with
// no window and no accumulation. Prints the median wall time of REPEATS timed runs
// (after one warm-up run) as one line of JSON.
//
//   fft_floor NFT EXECUTES PRECISION REPEATS [THREADS [KIND]]
//
// KIND is r2c (the default) or c2c-inverse: complex inverse transforms of NFT points, as
// the wavelet bank runs one per signal and kernel.
// PRECISION is "double" or "float". With THREADS > 1 the executes are split over that
// many threads the way the threaded engine splits segments (thread 0 takes the
// remainder), each thread on its own plan and buffers, planned on the main thread;
// thread start and join are inside the timed region, as they are in a call.
#include <densor_fftw.hpp>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The engine's own names for the two FFTW libraries, so the floor plans exactly as it does.
template <typename T>
using Fft = pelmora::detail::Fftw<T>;

template <typename T>
struct Worker {
    typename Fft<T>::plan_type plan = nullptr;
    T* in = nullptr;
    T* out = nullptr;
    std::uint64_t executes = 0;
};

template <typename T>
double run_once(std::vector<Worker<T>>& workers) {
    const auto t0 = std::chrono::steady_clock::now();
    if (workers.size() == 1) {
        const auto p = workers[0].plan;
        for (std::uint64_t j = 0; j < workers[0].executes; ++j) Fft<T>::execute(p);
    } else {
        std::vector<std::thread> threads;
        for (auto& w : workers) {
            if (w.executes == 0) continue;
            threads.emplace_back([&w] {
                for (std::uint64_t j = 0; j < w.executes; ++j) Fft<T>::execute(w.plan);
            });
        }
        for (auto& t : threads) t.join();
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

template <typename T>
int bench(int nft, std::uint64_t executes, int repeats, int nthreads, const char* precision,
          bool complex_inverse) {
    const std::size_t nout = complex_inverse ? static_cast<std::size_t>(nft)
                                             : static_cast<std::size_t>(nft) / 2 + 1;
    const std::size_t nin = complex_inverse ? 2 * static_cast<std::size_t>(nft)
                                            : static_cast<std::size_t>(nft);
    std::vector<Worker<T>> workers(static_cast<std::size_t>(nthreads));
    const std::uint64_t q = executes / static_cast<std::uint64_t>(nthreads);
    std::uint32_t seed = 12345u;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker<T>& w = workers[i];
        w.executes = i == 0 ? executes - q * (workers.size() - 1) : q;
        // Same allocator as the engine for both element types.
        w.in = static_cast<T*>(fftw_malloc(sizeof(T) * nin));
        w.out = static_cast<T*>(fftw_malloc(sizeof(T) * 2 * nout));
        if (w.in == nullptr || w.out == nullptr) {
            std::fprintf(stderr, "fft_floor: out of memory\n");
            return 1;
        }
        w.plan = complex_inverse ? Fft<T>::plan_c2c_inverse(nft, w.in, w.out, FFTW_ESTIMATE)
                                 : Fft<T>::plan_r2c(nft, w.in, w.out);
        if (w.plan == nullptr) {
            std::fprintf(stderr, "fft_floor: FFTW could not plan n=%d\n", nft);
            return 1;
        }
        // Planning with ESTIMATE leaves the input alone; fill it after, with values in
        // [-1, 1) so that no denormal or NaN slows the transform down.
        for (std::size_t k = 0; k < nin; ++k) {
            seed = seed * 1664525u + 1013904223u;
            w.in[k] = static_cast<T>(static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
        }
        std::memset(w.out, 0, sizeof(T) * 2 * nout);
    }

    run_once(workers);  // warm-up: code, twiddles and buffers into cache
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(repeats));
    for (int r = 0; r < repeats; ++r) times.push_back(run_once(workers));
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t m = sorted.size();
    const double median = m % 2 ? sorted[m / 2] : 0.5 * (sorted[m / 2 - 1] + sorted[m / 2]);

    std::printf("{\"nft\": %d, \"executes\": %llu, \"precision\": \"%s\", \"threads\": %d, "
                "\"repeats\": %d, \"median_s\": %.9g, \"min_s\": %.9g, \"max_s\": %.9g, "
                "\"fftw\": \"%s\"}\n",
                nft, static_cast<unsigned long long>(executes), precision, nthreads, repeats,
                median, sorted.front(), sorted.back(),
                std::strcmp(precision, "double") == 0 ? fftw_version : fftwf_version);

    for (auto& w : workers) {
        Fft<T>::destroy(w.plan);
        fftw_free(w.in);
        fftw_free(w.out);
    }
    return 0;
}

bool parse_count(const char* text, long long lo, long long hi, long long* value) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long nft = 0, executes = 0, repeats = 0, nthreads = 1;
    const bool ok = (argc >= 5 && argc <= 7) && parse_count(argv[1], 1, 1LL << 30, &nft) &&
                    parse_count(argv[2], 0, 1LL << 40, &executes) &&
                    parse_count(argv[4], 1, 1000000, &repeats) &&
                    (argc == 5 || parse_count(argv[5], 1, 256, &nthreads));
    const std::string precision = argc > 3 ? argv[3] : "";
    const std::string kind = argc > 6 ? argv[6] : "r2c";
    if (!ok || (precision != "double" && precision != "float") ||
        (kind != "r2c" && kind != "c2c-inverse")) {
        std::fprintf(stderr,
                     "usage: %s NFT EXECUTES PRECISION REPEATS [THREADS [KIND]]\n"
                     "  PRECISION: double or float; KIND: r2c or c2c-inverse\n",
                     argc > 0 ? argv[0] : "fft_floor");
        return 2;
    }
    const bool inverse = kind == "c2c-inverse";
    if (precision == "double")
        return bench<double>(static_cast<int>(nft), static_cast<std::uint64_t>(executes),
                             static_cast<int>(repeats), static_cast<int>(nthreads), "double",
                             inverse);
    return bench<float>(static_cast<int>(nft), static_cast<std::uint64_t>(executes),
                        static_cast<int>(repeats), static_cast<int>(nthreads), "float",
                        inverse);
}
