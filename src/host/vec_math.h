// Vectorisable double-precision exponential for the host launchers.
//
// std::exp is an opaque library call that stops the compiler from
// vectorising a loop; this one is branch-free arithmetic and bit operations
// only, so `#pragma omp simd` loops around it compile to packed code. It keeps
// IEEE behaviour at the edges: exp(-inf) = 0, gradual underflow to
// subnormals, overflow to +inf, NaN in gives NaN out. Accuracy is within
// about one unit in the last place of the correctly rounded result.
#pragma once

#include <bit>
#include <cstdint>

namespace velmora::host {

// Hot loops are compiled for several instruction sets and picked at run time.
// Sanitizer builds do without: the clone resolvers run before the sanitizer
// runtime is up, and its instrumentation of them crashes at load time.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VELMORA_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_SIMD_CLONES
#endif

#pragma omp declare simd notinbranch
inline __attribute__((always_inline)) double vexp(double x) {
    constexpr double kLog2e = 1.4426950408889634074;
    // ln 2 split so that k * kLn2Hi is exact for |k| < 2^11.
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    // Adding 1.5 * 2^52 rounds to an integer held in the low mantissa bits.
    constexpr double kShifter = 6755399441055744.0;
    constexpr std::uint64_t kShifterBits = 0x4338000000000000ULL;

    // Beyond these bounds the result is 0 or +inf whatever the polynomial says.
    const double xc = x < -746.0 ? -746.0 : (x > 710.0 ? 710.0 : x);
    const double t = xc * kLog2e + kShifter;
    const double kd = t - kShifter;  // k = nearest integer to x / ln 2
    const double r = (xc - kd * kLn2Hi) - kd * kLn2Lo;  // |r| <= ln(2) / 2

    // exp(r) by its Taylor series to degree 13 (truncation below 1e-17),
    // evaluated by Estrin's scheme: a short dependency chain keeps several
    // vectors in flight.
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double r8 = r4 * r4;
    const double q0 = 1.0 + r;
    const double q1 = 1.0 / 2.0 + r * (1.0 / 6.0);
    const double q2 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const double q3 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const double q4 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const double q5 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const double q6 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const double s0 = q0 + r2 * q1;
    const double s1 = q2 + r2 * q3;
    const double s2 = q4 + r2 * q5;
    const double u0 = s0 + r4 * s1;
    const double u1 = s2 + r4 * q6;
    const double p = u0 + r8 * u1;

    // 2^k as two factors 2^k1 * 2^k2 (k in [-1076, 1024]) so that each stays a
    // normal number; the final product then rounds once into the subnormal
    // range or overflows to +inf exactly where exp does.
    const double k1d = __builtin_floor(kd * 0.5);
    const double k2d = kd - k1d;
    const std::uint64_t k1 = std::bit_cast<std::uint64_t>(k1d + kShifter) - kShifterBits;
    const std::uint64_t k2 = std::bit_cast<std::uint64_t>(k2d + kShifter) - kShifterBits;
    const double scale1 = std::bit_cast<double>((k1 + 1023) << 52);
    const double scale2 = std::bit_cast<double>((k2 + 1023) << 52);
    const double result = p * scale1 * scale2;
    return x != x ? x : result;
}

}  // namespace velmora::host
