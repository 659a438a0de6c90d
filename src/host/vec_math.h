// Vectorisable double-precision exponential for the host launchers.
//
// std::exp is an opaque library call that stops the compiler from
// vectorising a loop; this one is branch-free arithmetic and bit operations
// only, so `#pragma omp simd` loops around it compile to packed code. It keeps
// IEEE behaviour at the edges: exp(-inf) = 0, gradual underflow to
// subnormals, overflow to +inf, NaN in gives NaN out. Accuracy: within one
// unit in the last place of std::exp over the whole domain, subnormal results
// included (tests/cpp/launchers/test_host_vec_math.cpp; about 7% of random
// arguments differ from it by that one unit). exp8() below, the AVX-512
// form, is table-driven and closer (about 0.7% differ by one unit).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_X86_DISPATCH 1
// GCC 12 reports its own _mm512_undefined_pd() inside the intrinsics as
// uninitialised once they are inlined; the reports point into these headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#define VELMORA_X86_DISPATCH 0
#endif

namespace velmora::host {

// Hot loops are compiled for several instruction sets and picked at run time.
// Sanitizer builds do without: the clone resolvers run before the sanitizer
// runtime is up, and its instrumentation of them crashes at load time.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VELMORA_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VELMORA_SIMD_CLONES
#endif

// exp(r) for |r| <= ln(2) / 2, the core of vexp below.
#pragma omp declare simd notinbranch
inline __attribute__((always_inline)) double exp_of_reduced(double r) {
    // exp(r) - 1 by its Taylor series to degree 13 (truncation below 1e-17),
    // evaluated by Estrin's scheme (a short dependency chain keeps several
    // vectors in flight) as r + r^2 * tail(r): the tail's rounding errors are
    // scaled down by r^2 <= 0.12, and 1 is added last, the one rounding at
    // the result's magnitude.
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double q1 = 1.0 / 2.0 + r * (1.0 / 6.0);
    const double q2 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const double q3 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const double q4 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const double q5 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const double q6 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const double s0 = q1 + r2 * q2;
    const double s1 = q3 + r2 * q4;
    const double s2 = q5 + r2 * q6;
    const double tail = s0 + r4 * (s1 + r4 * s2);
    return 1.0 + (r + r2 * tail);
}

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
    const double p = exp_of_reduced(r);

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

// ---------------------------------------------------------------------------
// Explicitly dispatched loops. The hottest loops have one function per
// instruction set, chosen at run time by isa(): the AVX-512 one is written
// with intrinsics (a table-driven exp, see exp8), the AVX2+FMA and baseline
// ones are the same portable loop compiled twice. Unlike target_clones this
// needs no load-time resolver, so sanitizer builds keep it.

enum class Isa { kBaseline, kAvx2, kAvx512 };

#if VELMORA_X86_DISPATCH
#define VELMORA_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#define VELMORA_TARGET_AVX512 __attribute__((target("arch=x86-64-v4,prefer-vector-width=512")))
#else
#define VELMORA_TARGET_AVX2
#define VELMORA_TARGET_AVX512
#endif

// The widest instruction set of this CPU, capped by the environment variable
// VELMORA_HOST_ISA (baseline, avx2 or avx512) when it is set: tests and
// benchmarks run the narrower paths on a wider CPU with it.
inline Isa detect_isa() {
#if VELMORA_X86_DISPATCH
    __builtin_cpu_init();
    Isa best = Isa::kBaseline;
    if (__builtin_cpu_supports("x86-64-v4"))
        best = Isa::kAvx512;
    else if (__builtin_cpu_supports("x86-64-v3"))
        best = Isa::kAvx2;
    if (const char* cap = std::getenv("VELMORA_HOST_ISA")) {
        const Isa want = std::strcmp(cap, "baseline") == 0 ? Isa::kBaseline
                         : std::strcmp(cap, "avx2") == 0   ? Isa::kAvx2
                                                           : Isa::kAvx512;
        if (want < best) best = want;
    }
    return best;
#else
    return Isa::kBaseline;
#endif
}

inline Isa isa() {
    static const Isa chosen = detect_isa();
    return chosen;
}

// The exact quotient x / reg from the reciprocal: q = x * inv, then one
// Newton correction with the exact remainder x - q * reg (an fma). With inv
// the correctly rounded 1 / reg this gives the correctly rounded quotient,
// the bits of x / reg (Markstein's theorem), at the cost of a multiply and
// two fmas instead of a division, which would bound the loops' speed. It
// holds while the remainder does not underflow: quotient_by_reciprocal_ok()
// keeps reg in range, and quotients under 2^-969 in magnitude, which exp
// maps to 1 either way, may differ in the last bit. Infinite or NaN
// quotients pass through unchanged.
inline bool quotient_by_reciprocal_ok(double reg) { return reg > 0x1p-900 && reg < 0x1p900; }

template <bool kFma>
inline __attribute__((always_inline)) double quotient(double x, double reg, double inv) {
    if constexpr (kFma) {
        const double q = x * inv;
        const double corrected = __builtin_fma(__builtin_fma(-q, reg, x), inv, q);
        return corrected == corrected ? corrected : q;
    } else {
        return x / reg;
    }
}

#if VELMORA_X86_DISPATCH

// Eight quotients x / reg, as quotient<true>.
VELMORA_TARGET_AVX512 inline __attribute__((always_inline)) __m512d quot8(__m512d x, __m512d reg, __m512d inv) {
    const __m512d q = _mm512_mul_pd(x, inv);
    const __m512d corrected = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, reg, x), inv, q);
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(corrected, corrected, _CMP_UNORD_Q), corrected, q);
}

// 2^(j/16), j = 0..15, as high and low parts (the high part correctly
// rounded, the low part the correctly rounded remainder).
alignas(64) inline constexpr double kExp2Table16Hi[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0};
alignas(64) inline constexpr double kExp2Table16Lo[16] = {
    0x0.0p+0,               0x1.8a62e4adc610bp-54,  -0x1.19041b9d78a76p-55, 0x1.9b07eb6c70573p-54,
    0x1.6f46ad23182e4p-55,  0x1.ada0911f09ebcp-55,  0x1.d4397afec42e2p-56,  0x1.6324c054647adp-54,
    -0x1.bdd3413b26456p-54, -0x1.41577ee04992fp-55, 0x1.6e9f156864b27p-54,  0x1.c7c46b071f2bep-56,
    0x1.7a1cd345dcc81p-54,  0x1.11065895048ddp-55,  0x1.2ed02d75b3707p-55,  -0x1.e9c23179c2893p-54};

// exp of eight doubles (AVX-512): x = (16 e + j) ln2 / 16 + r with
// |r| <= ln2 / 32; exp(x) = 2^e * 2^(j/16) * exp(r). The 16-entry table
// sits in registers (two-source permutes, no gathers), exp(r) - 1 is its
// Taylor polynomial of degree 7 (truncation below 2e-18), the table's low
// part and the polynomial are added before the one final rounding, and
// scalef applies 2^e with IEEE overflow to +inf and gradual underflow. Error
// below 0.52 ulp for normal results (measured against std::exp by the
// tests: at most 1 ulp everywhere, subnormal results included); exp(-inf) =
// 0, exp(+inf) = +inf, NaN gives NaN.
//
//
// exp8<false>, for the terms of a sum, leaves out the table's low part: two
// instructions fewer; still within 1 ulp of std::exp in the tests, but about
// 20% of arguments differ from it by that ulp (the table entry's own
// rounding); a sum of such terms keeps a relative error of the order of 1e-16.
template <bool kAccurate = true>
VELMORA_TARGET_AVX512 inline __attribute__((always_inline)) __m512d exp8(__m512d x) {
    // Operand order matters: for a NaN in x, max/min return their second
    // operand, so the NaN goes through to the result. (vrangepd would take
    // one instruction but returns the other operand for a NaN.)
    const __m512d xc = _mm512_min_pd(_mm512_set1_pd(710.0), _mm512_max_pd(_mm512_set1_pd(-746.0), x));
    const __m512d shifter = _mm512_set1_pd(6755399441055744.0);  // 1.5 * 2^52
    const __m512d t = _mm512_fmadd_pd(xc, _mm512_set1_pd(23.083120654223414), shifter);  // 16 / ln 2
    const __m512d kd = _mm512_sub_pd(t, shifter);
    // ln 2 / 16 in two parts; the products are exact inside the fmas.
    __m512d r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(6.93147180369123816490e-01 / 16), xc);
    r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(1.90821492927058770002e-10 / 16), r);
    // The low 4 bits of t's mantissa are j; the permutes read only those.
    const __m512i j = _mm512_castpd_si512(t);
    const __m512d thi = _mm512_permutex2var_pd(_mm512_load_pd(kExp2Table16Hi), j, _mm512_load_pd(kExp2Table16Hi + 8));
    // Horner's scheme: the loops are bound by throughput, not latency.
    __m512d h = _mm512_fmadd_pd(r, _mm512_set1_pd(1.0 / 5040.0), _mm512_set1_pd(1.0 / 720.0));
    h = _mm512_fmadd_pd(r, h, _mm512_set1_pd(1.0 / 120.0));
    h = _mm512_fmadd_pd(r, h, _mm512_set1_pd(1.0 / 24.0));
    h = _mm512_fmadd_pd(r, h, _mm512_set1_pd(1.0 / 6.0));
    h = _mm512_fmadd_pd(r, h, _mm512_set1_pd(0.5));
    const __m512d poly = _mm512_fmadd_pd(_mm512_mul_pd(r, r), h, r);  // exp(r) - 1
    __m512d y;
    if constexpr (kAccurate) {
        const __m512d tlo =
            _mm512_permutex2var_pd(_mm512_load_pd(kExp2Table16Lo), j, _mm512_load_pd(kExp2Table16Lo + 8));
        y = _mm512_add_pd(thi, _mm512_fmadd_pd(thi, poly, tlo));
    } else {
        y = _mm512_fmadd_pd(thi, poly, thi);
    }
    const __m512d e = _mm512_mul_pd(kd, _mm512_set1_pd(1.0 / 16.0));  // scalef takes its floor
    // A subnormal or underflowing result from an arithmetic instruction costs
    // a microcode assist, about a hundred cycles; plans at small reg have many.
    // Such lanes (x < -708; exp(-708) is still normal) are built as integers:
    // z = y * 2^(e + 1074) is normal, and z + 2^52 rounds it once to an
    // integer, which is the bit pattern of the subnormal result (2^52 being
    // that of DBL_MIN when it rounds up), the same rounding as scalef's.
    const __mmask8 tiny = _mm512_cmp_pd_mask(xc, _mm512_set1_pd(-708.0), _CMP_LT_OQ);
    if (__builtin_expect(tiny == 0, 1)) return _mm512_scalef_pd(y, e);  // y * 2^floor(e)
    const __m512d two52 = _mm512_set1_pd(0x1p52);
    const __m512d z = _mm512_scalef_pd(y, _mm512_add_pd(e, _mm512_set1_pd(1074.0)));
    const __m512d sub = _mm512_castsi512_pd(
        _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(z, two52)), _mm512_castpd_si512(two52)));
    // Lanes whose result is normal after all take scalef; masked-off lanes
    // are not computed.
    const __mmask8 normal = static_cast<__mmask8>(~tiny) | _mm512_cmp_pd_mask(z, two52, _CMP_GE_OQ);
    return _mm512_mask_scalef_pd(sub, normal, y, e);
}

// Lanes [0, count) of a tail of fewer than eight elements.
inline __mmask8 tail_mask(int count) { return static_cast<__mmask8>((1u << count) - 1u); }

#endif  // VELMORA_X86_DISPATCH

}  // namespace velmora::host
