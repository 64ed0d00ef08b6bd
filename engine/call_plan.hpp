// The forward transform one call needs. Short lengths come from the process-wide
// measured plans. Long ones (a periodogram of a whole recording, say) are planned by
// estimate — measuring them would take longer than the transform — to run in place, so
// that a transform larger than the caches needs one buffer rather than two; and only
// the most recent long plan is kept: repeated calls of one length plan once, while the
// lengths of many different calls do not pile up tables that can reach a hundred
// megabytes each.
#pragma once

#include "fftw_api.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace pelmora {

namespace detail {

// A plan this process made and destroys once its last user lets go of it.
template <typename T>
struct OwnedPlan {
    using Api = Fftw<T>;
    typename Api::plan_type plan = nullptr;
    bool complex_input = false;
    std::uint64_t n = 0;

    OwnedPlan(bool complex_input, std::uint64_t n)
        : plan(plan_forward<T>(complex_input, n, FFTW_ESTIMATE, true)), complex_input(complex_input),
          n(n) {}
    OwnedPlan(const OwnedPlan&) = delete;
    OwnedPlan& operator=(const OwnedPlan&) = delete;
    ~OwnedPlan() { Api::destroy(plan); }
};

}  // namespace detail

template <typename T>
class CallPlan {
    using Api = detail::Fftw<T>;

public:
    CallPlan(bool complex_input, std::uint64_t n) {
        if (n <= SharedPlans<T>::measured_limit) {
            plan_ = SharedPlans<T>::get(complex_input, n);
            return;
        }
        held_ = recent(complex_input, n);
        plan_ = held_->plan;
    }

    typename Api::plan_type get() const noexcept { return plan_; }

    // Whether the plan transforms in place (see above).
    bool in_place() const noexcept { return held_ != nullptr; }

private:
    // The most recent long plan; a call still running on the one it replaces keeps
    // that one alive until it finishes.
    static std::shared_ptr<const detail::OwnedPlan<T>> recent(bool complex_input,
                                                              std::uint64_t n) {
        static std::mutex lock;
        static std::shared_ptr<const detail::OwnedPlan<T>> last;
        std::lock_guard<std::mutex> guard(lock);
        if (!last || last->n != n || last->complex_input != complex_input) {
            last.reset();  // its tables go before the next plan's are made
            last = std::make_shared<const detail::OwnedPlan<T>>(complex_input, n);
        }
        return last;
    }

    typename Api::plan_type plan_ = nullptr;
    std::shared_ptr<const detail::OwnedPlan<T>> held_;
};

}  // namespace pelmora
