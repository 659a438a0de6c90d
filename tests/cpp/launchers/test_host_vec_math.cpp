// The host target's vectorised arithmetic (src/host/vec_math.h) against the
// C library: exp within one unit in the last place of std::exp over its
// whole domain, subnormal results and the overflow and underflow boundaries
// included; the reciprocal form of the quotient equal to the division to the
// bit. Each instruction-set path that this CPU can run is checked: the
// portable exp compiled for the baseline and for AVX2+FMA, and the AVX-512 one.
#ifdef VELMORA_TARGET_HOST

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/vec_math.h"

namespace {

using velmora::host::quotient;
using velmora::host::vexp;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::int64_t ordered_bits(double x) {
    std::int64_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
}

std::int64_t ulp_distance(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<std::int64_t>::max();
    if (a == b) return 0;
    const std::int64_t d = ordered_bits(a) - ordered_bits(b);
    return d < 0 ? -d : d;
}

// exp over an array by one path.
using ExpArray = std::function<void(const double*, double*, size_t)>;

void exp_baseline(const double* x, double* y, size_t count) {
#pragma omp simd
    for (size_t k = 0; k < count; ++k) y[k] = vexp(x[k]);
}

#if VELMORA_X86_DISPATCH
VELMORA_TARGET_AVX2 void exp_avx2(const double* x, double* y, size_t count) {
#pragma omp simd
    for (size_t k = 0; k < count; ++k) y[k] = vexp(x[k]);
}

VELMORA_TARGET_AVX512 void exp_avx512(const double* x, double* y, size_t count) {
    size_t k = 0;
    for (; k + 8 <= count; k += 8) _mm512_storeu_pd(y + k, velmora::host::exp8(_mm512_loadu_pd(x + k)));
    for (; k < count; ++k) {
        alignas(64) double lane[8] = {x[k]};
        _mm512_store_pd(lane, velmora::host::exp8(_mm512_load_pd(lane)));
        y[k] = lane[0];
    }
}

// The variant for the terms of a sum (no table low part).
VELMORA_TARGET_AVX512 void exp_avx512_sum_terms(const double* x, double* y, size_t count) {
    for (size_t k = 0; k < count; k += 8) {
        const __mmask8 m = count - k >= 8 ? 0xFF : velmora::host::tail_mask(static_cast<int>(count - k));
        _mm512_mask_storeu_pd(y + k, m, velmora::host::exp8<false>(_mm512_maskz_loadu_pd(m, x + k)));
    }
}

VELMORA_TARGET_AVX2 void quotient_avx2(const double* x, double* y, size_t count, double reg) {
    const double inv = 1.0 / reg;
#pragma omp simd
    for (size_t k = 0; k < count; ++k) y[k] = quotient<true>(x[k], reg, inv);
}

VELMORA_TARGET_AVX512 void quotient_avx512(const double* x, double* y, size_t count, double reg) {
    const __m512d vreg = _mm512_set1_pd(reg), vinv = _mm512_set1_pd(1.0 / reg);
    for (size_t k = 0; k < count; k += 8) {
        const __mmask8 m = count - k >= 8 ? 0xFF : velmora::host::tail_mask(static_cast<int>(count - k));
        _mm512_mask_storeu_pd(y + k, m, velmora::host::quot8(_mm512_maskz_loadu_pd(m, x + k), vreg, vinv));
    }
}
#endif

struct ExpPath {
    std::string name;
    ExpArray fn;
    bool available;
    std::int64_t max_ulps;  // from std::exp (all 1 today; a per-path bound)
};

std::vector<ExpPath> exp_paths() {
    std::vector<ExpPath> paths{{"baseline", exp_baseline, true, 1}};
#if VELMORA_X86_DISPATCH
    const bool v3 = __builtin_cpu_supports("x86-64-v3"), v4 = __builtin_cpu_supports("x86-64-v4");
    paths.push_back({"avx2", exp_avx2, v3, 1});
    paths.push_back({"avx512", exp_avx512, v4, 1});
    paths.push_back({"avx512_sum_terms", exp_avx512_sum_terms, v4, 1});
#endif
    return paths;
}

// The inputs: uniform over the domain, dense near 0 and at tiny magnitudes,
// the subnormal-result range, the approach to overflow, and the edges.
std::vector<double> exp_inputs() {
    std::mt19937_64 gen(20251215);
    std::vector<double> x;
    auto uniform = [&](double lo, double hi, int count) {
        std::uniform_real_distribution<double> d(lo, hi);
        for (int k = 0; k < count; ++k) x.push_back(d(gen));
    };
    uniform(-745.2, 709.8, 400000);
    uniform(-1.0, 1.0, 100000);
    uniform(-0.05, 0.05, 50000);
    uniform(-745.14, -708.39, 100000);  // subnormal results
    uniform(700.0, 709.79, 20000);      // up to overflow
    std::uniform_int_distribution<int> e(-1074, -10);
    for (int k = 0; k < 20000; ++k) x.push_back((k % 2 ? -1.0 : 1.0) * std::ldexp(1.0, e(gen)));
    // Multiples of ln2 / 16 and their neighbours: the table's breakpoints.
    for (int k = -17000; k <= 16300; k += 7) {
        const double v = k * (0.6931471805599453 / 16);
        x.insert(x.end(), {v, std::nextafter(v, kInf), std::nextafter(v, -kInf)});
    }
    const double edges[] = {0.0,
                            -0.0,
                            kInf,
                            -kInf,
                            std::numeric_limits<double>::quiet_NaN(),
                            DBL_MAX,
                            -DBL_MAX,
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min(),
                            709.782712893384,  // largest finite result
                            std::nextafter(709.782712893384, kInf),
                            709.79,
                            710.0,
                            746.0,
                            1e300,
                            -708.3964185322641,  // DBL_MIN
                            std::nextafter(-708.3964185322641, -kInf),
                            -745.13321910194110,  // rounds to the smallest subnormal
                            -745.13321910194122,
                            -745.2,
                            -746.0,
                            -1e300};
    x.insert(x.end(), std::begin(edges), std::end(edges));
    return x;
}

TEST(HostVecMath, ExpIsWithinItsBoundOfStdExp) {
    const std::vector<double> x = exp_inputs();
    std::vector<double> ref(x.size()), y(x.size());
    for (size_t k = 0; k < x.size(); ++k) ref[k] = std::exp(x[k]);
    for (const ExpPath& path : exp_paths()) {
        if (!path.available) continue;
        SCOPED_TRACE(path.name);
        path.fn(x.data(), y.data(), x.size());
        std::int64_t worst = 0;
        size_t worst_at = 0, off_by_one = 0;
        for (size_t k = 0; k < x.size(); ++k) {
            const std::int64_t d = ulp_distance(y[k], ref[k]);
            if (d > 0) ++off_by_one;
            if (d > worst) worst = d, worst_at = k;
        }
        EXPECT_LE(worst, path.max_ulps) << "exp(" << std::hexfloat << x[worst_at] << ") = " << y[worst_at]
                                        << ", std::exp " << ref[worst_at];
        // Where exp is NaN, infinite, zero or one, exactly that.
        for (size_t k = 0; k < x.size(); ++k) {
            if (std::isnan(ref[k]) || std::isinf(ref[k]) || ref[k] == 0.0 || ref[k] == 1.0) {
                EXPECT_EQ(ulp_distance(y[k], ref[k]), 0) << "exp(" << std::hexfloat << x[k] << ") = " << y[k];
            }
        }
        RecordProperty(path.name + "_differing", std::to_string(off_by_one) + " of " + std::to_string(x.size()) +
                                                     ", at most " + std::to_string(worst) + " ulp");
    }
}

// The fixed-width loop must not give its remainder other code: a value's exp
// is the same wherever it sits in the array.
TEST(HostVecMath, ExpDoesNotDependOnPosition) {
    const std::vector<double> x = exp_inputs();
    for (const ExpPath& path : exp_paths()) {
        if (!path.available) continue;
        SCOPED_TRACE(path.name);
        std::vector<double> whole(x.size());
        path.fn(x.data(), whole.data(), x.size());
        for (size_t k = 0; k < x.size(); k += 9973) {
            double one = 0.0;
            path.fn(&x[k], &one, 1);
            EXPECT_EQ(ulp_distance(one, whole[k]), 0) << "at " << k;
        }
    }
}

TEST(HostVecMath, ReciprocalQuotientIsTheDivision) {
#if VELMORA_X86_DISPATCH
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int> e(-60, 60);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    std::vector<double> x;
    for (int k = 0; k < 200000; ++k) x.push_back((k % 2 ? -1.0 : 1.0) * std::ldexp(mant(gen), e(gen)));
    x.insert(x.end(), {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(), 1.0, -1.0, DBL_MAX});
    std::vector<double> y(x.size());
    for (const double reg : {1e-2, 1e-3, 3.7e-4, 0.37, 1.0, 3.0, 1e-7, 12345.678}) {
        SCOPED_TRACE("reg = " + std::to_string(reg));
        ASSERT_TRUE(velmora::host::quotient_by_reciprocal_ok(reg));
        const bool v3 = __builtin_cpu_supports("x86-64-v3"), v4 = __builtin_cpu_supports("x86-64-v4");
        for (int path = 0; path < 2; ++path) {
            if (path == 0 && !v3) continue;
            if (path == 1 && !v4) continue;
            (path == 0 ? quotient_avx2 : quotient_avx512)(x.data(), y.data(), x.size(), reg);
            for (size_t k = 0; k < x.size(); ++k) {
                const double ref = x[k] / reg;
                // == also equates the zeros' signs, which exp does not see.
                const bool same = std::isnan(ref) ? std::isnan(y[k]) : y[k] == ref;
                ASSERT_TRUE(same) << (path ? "avx512 " : "avx2 ") << std::hexfloat << x[k] << " / " << reg << " = "
                                  << y[k] << ", not " << ref;
            }
        }
    }
    EXPECT_FALSE(velmora::host::quotient_by_reciprocal_ok(1e-300));
    EXPECT_FALSE(velmora::host::quotient_by_reciprocal_ok(1e300));
#else
    GTEST_SKIP() << "no instruction-set dispatch on this platform";
#endif
}

}  // namespace

#endif  // VELMORA_TARGET_HOST
