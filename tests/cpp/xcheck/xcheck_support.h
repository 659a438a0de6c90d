// What the cross-check files share: loading the two builds' launcher tables,
// the fixture that holds them, random inputs and the comparisons.
//
// The two builds are loaded from their libraries (launcher_table.h). Paths:
// the environment variables VELMORA_XCHECK_HOST_LIB and
// VELMORA_XCHECK_EMULATED_LIB, else the paths fixed at configure time.
//
// Tolerances: results whose arithmetic is the same expression in the same
// order must agree to the bit; sums whose order differs between the builds
// (block trees and atomics against OpenMP/SIMD partials) agree to 1e-12
// relative to the sum of the magnitudes of their terms.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "launcher_table.h"

namespace xcheck {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSumTol = 1e-12;
// The host launchers evaluate exp with their own vectorised routine, within
// about one unit in the last place of the C library's; the kernels use the C
// library's exp. Plan entries may therefore differ by this many units.
constexpr std::int64_t kExpUlps = 2;
inline CUstream_st* const kLegacyStream = nullptr;

inline const VelmoraLauncherTable* load_table(const char* env_name, const char* configured) {
    const char* env = std::getenv(env_name);
    const std::string path = env != nullptr && *env != '\0' ? env : configured;
    if (path.empty()) {
        ADD_FAILURE() << "no library path: set " << env_name;
        return nullptr;
    }
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
        return nullptr;
    }
    auto fn = reinterpret_cast<VelmoraLauncherTableFn>(dlsym(lib, VELMORA_LAUNCHER_TABLE_SYMBOL));
    if (fn == nullptr) {
        ADD_FAILURE() << path << " exports no " << VELMORA_LAUNCHER_TABLE_SYMBOL;
        return nullptr;
    }
    const VelmoraLauncherTable* table = fn();
    if (table->size != sizeof(VelmoraLauncherTable)) {
        ADD_FAILURE() << path << " was built with another launcher table layout (" << table->size << " bytes, expected "
                      << sizeof(VelmoraLauncherTable) << "): rebuild both targets";
        return nullptr;
    }
    return table;  // the library stays loaded for the rest of the process
}

// A mapped page-locked buffer of the library's own runtime.
class Partials {
public:
    Partials(const VelmoraLauncherTable* t, size_t count) : t_(t) {
        EXPECT_EQ(t_->host_alloc_mapped(reinterpret_cast<void**>(&p_), count * sizeof(double)), 0);
    }
    ~Partials() { t_->free_host(p_); }
    Partials(const Partials&) = delete;
    Partials& operator=(const Partials&) = delete;
    double* get() const { return p_; }

private:
    const VelmoraLauncherTable* t_;
    double* p_ = nullptr;
};

// Both tables, loaded once per process. A missing or wrong library fails
// every test: the emulated side is never skipped quietly.
class CrossCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (host_ == nullptr) host_ = load_table("VELMORA_XCHECK_HOST_LIB", VELMORA_XCHECK_HOST_LIB_DEFAULT);
        if (emu_ == nullptr) emu_ = load_table("VELMORA_XCHECK_EMULATED_LIB", VELMORA_XCHECK_EMULATED_LIB_DEFAULT);
    }
    void SetUp() override {
        ASSERT_NE(host_, nullptr);
        ASSERT_NE(emu_, nullptr);
        ASSERT_STREQ(host_->target, "host");
        ASSERT_STREQ(emu_->target, "emulated");
        host_->get_last_error();
        emu_->get_last_error();
    }
    // Neither build may leave an error behind for the caller's next query.
    void TearDown() override {
        EXPECT_EQ(host_->get_last_error(), 0) << "host launcher left an error";
        EXPECT_EQ(emu_->get_last_error(), 0) << "emulated launcher left an error";
    }

    inline static const VelmoraLauncherTable* host_ = nullptr;
    inline static const VelmoraLauncherTable* emu_ = nullptr;
};

// Error state after one launcher call; the fixture's TearDown only sees the
// last one.
inline ::testing::AssertionResult no_error_after(const VelmoraLauncherTable* t, const char* launcher) {
    const int err = t->get_last_error();
    if (err == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << t->target << " " << launcher << " left error " << err;
}

// Waits for the work the launchers queued before reading their results (the
// emulated build runs stream work only at synchronisation points): a
// synchronisation of the legacy stream also waits for the per-thread stream.
inline void finish(const VelmoraLauncherTable* t) { EXPECT_EQ(t->stream_synchronize(kLegacyStream), 0) << t->target; }

inline std::vector<double> uniform(size_t count, double lo, double hi, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(count);
    for (double& x : v) x = dist(gen);
    return v;
}

inline std::int64_t ordered_bits(double x) {
    std::int64_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
}

// Distance in units in the last place; 0 for identical values (both NaN too).
inline std::int64_t ulp_distance(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<std::int64_t>::max();
    if (a == b) return 0;
    const std::int64_t d = ordered_bits(a) - ordered_bits(b);
    return d < 0 ? -d : d;
}

// Equal to the bit, or both NaN.
inline ::testing::AssertionResult same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const bool same = std::isnan(a[i]) ? std::isnan(b[i]) : std::memcmp(&a[i], &b[i], sizeof(double)) == 0;
        if (!same)
            return ::testing::AssertionFailure() << std::setprecision(17) << "entry " << i << ": " << a[i] << " vs "
                                                 << b[i];
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult within_ulps(const std::vector<double>& a, const std::vector<double>& b,
                                              std::int64_t ulps) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (ulp_distance(a[i], b[i]) > ulps)
            return ::testing::AssertionFailure() << std::setprecision(17) << "entry " << i << ": " << a[i] << " vs "
                                                 << b[i] << " (" << ulp_distance(a[i], b[i]) << " ulp)";
    }
    return ::testing::AssertionSuccess();
}

// |a - b| <= tol * scale, with infinities of the same sign and NaNs equal.
inline ::testing::AssertionResult close(double a, double b, double scale, double tol = kSumTol) {
    if (std::isnan(a) || std::isnan(b)) {
        if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << a << " vs " << b;
    }
    if (std::isinf(a) || std::isinf(b)) {
        if (a == b) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << a << " vs " << b;
    }
    if (std::fabs(a - b) <= tol * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::setprecision(17) << a << " vs " << b << " (difference "
                                         << std::fabs(a - b) << ", allowed " << tol * scale << ")";
}

struct Shape {
    int n, m;
};

inline void PrintTo(const Shape& s, std::ostream* os) { *os << s.n << "x" << s.m; }

inline std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
    return std::to_string(info.param.n) + "x" + std::to_string(info.param.m);
}

}  // namespace xcheck
