// The SPLR driver's report pieces, shared by the driver and the search
// direction: phase timing and the rule lines of the report blocks.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "platform/check.h"
#include "platform/platform.h"

namespace velmora::splr {

// Wall clock in milliseconds.
inline double clock_ms() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           1e6;
}

// Phase timing of a report: each phase ends with a device synchronisation
// and takes the time since the previous phase ended. Disabled, it does
// nothing (no synchronisation is added).
class PhaseClock {
public:
    explicit PhaseClock(bool enabled) : enabled_(enabled) {}
    void start() {
        if (enabled_) last_ = clock_ms();
    }
    void end(const char* key) {
        if (!enabled_) return;
        CUDA_CHECK(cudaDeviceSynchronize());
        const double now = clock_ms();
        times_[key] = now - last_;
        last_ = now;
    }
    // A phase that was not recorded reads as 0.
    double operator()(const char* key) { return times_[key]; }

private:
    bool enabled_;
    double last_ = 0.0;
    std::unordered_map<std::string, double> times_;
};

// Rule lines of the report blocks: the title padded with dashes, and the
// closing line, both 59 characters.
inline std::string rule(const std::string& title) { return title + std::string(59 - title.size(), '-'); }
inline const std::string kClosingRule(59, '=');
inline constexpr const char* kBar = "\u2551 ";

}  // namespace velmora::splr
