// The forms of a row's log-sum-exp that the host dual update could take, on
// one thread with the AVX-512 exp of src/host/vec_math.h, over an n x m cost
// matrix (uniform in [0, 1), reg 1e-2, potentials near the solution):
//   two-pass   maximum pass, then the sum shifted by it (the fallback form);
//   bound      one pass shifted by the previous log-sum-exp (what runs);
//   online     one pass with a running maximum per lane, the sum rescaled by
//              exp(old max - new max) at every step (two exps per entry);
//   blocked    one pass over M in blocks of 256 entries: the block's exponents
//              are kept in L1, its maximum found, the running sum rescaled
//              once per block.
// Prints ns per entry (best of the repeats) and the largest difference of
// the log-sum-exps from the two-pass form.
//
//   g++ -O2 -std=c++20 -Isrc bench/bench_logsumexp_forms.cpp -o build/bench_logsumexp_forms
//   build/bench_logsumexp_forms [n] [m] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "host/vec_math.h"

#if VELMORA_X86_DISPATCH
using velmora::host::exp8;

namespace {

VELMORA_TARGET_AVX512 double row_two_pass(const double* Mi, const double* other, int m, double inv) {
    __m512d mx = _mm512_set1_pd(-INFINITY);
    for (int j = 0; j < m; j += 8)
        mx = _mm512_max_pd(mx, _mm512_mul_pd(_mm512_sub_pd(_mm512_loadu_pd(other + j), _mm512_loadu_pd(Mi + j)),
                                             _mm512_set1_pd(inv)));
    const double top = _mm512_reduce_max_pd(mx);
    const __m512d vtop = _mm512_set1_pd(top), vinv = _mm512_set1_pd(inv);
    __m512d acc = _mm512_setzero_pd();
    for (int j = 0; j < m; j += 8)
        acc = _mm512_add_pd(
            acc, exp8(_mm512_fmsub_pd(_mm512_sub_pd(_mm512_loadu_pd(other + j), _mm512_loadu_pd(Mi + j)), vinv, vtop)));
    return top + std::log(_mm512_reduce_add_pd(acc));
}

VELMORA_TARGET_AVX512 double row_bound(const double* Mi, const double* other, int m, double inv, double shift) {
    const __m512d vs = _mm512_set1_pd(shift), vinv = _mm512_set1_pd(inv);
    __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
    for (int j = 0; j < m; j += 16) {
        acc0 = _mm512_add_pd(
            acc0, exp8(_mm512_fmsub_pd(_mm512_sub_pd(_mm512_loadu_pd(other + j), _mm512_loadu_pd(Mi + j)), vinv, vs)));
        acc1 = _mm512_add_pd(acc1, exp8(_mm512_fmsub_pd(
                                       _mm512_sub_pd(_mm512_loadu_pd(other + j + 8), _mm512_loadu_pd(Mi + j + 8)),
                                       vinv, vs)));
    }
    return shift + std::log(_mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1)));
}

VELMORA_TARGET_AVX512 double row_online(const double* Mi, const double* other, int m, double inv) {
    const __m512d vinv = _mm512_set1_pd(inv);
    __m512d mx = _mm512_set1_pd(-1e300), s = _mm512_setzero_pd();
    for (int j = 0; j < m; j += 8) {
        const __m512d t = _mm512_mul_pd(_mm512_sub_pd(_mm512_loadu_pd(other + j), _mm512_loadu_pd(Mi + j)), vinv);
        const __m512d nm = _mm512_max_pd(mx, t);
        s = _mm512_fmadd_pd(s, exp8(_mm512_sub_pd(mx, nm)), exp8(_mm512_sub_pd(t, nm)));
        mx = nm;
    }
    const double top = _mm512_reduce_max_pd(mx);
    const __m512d scaled = _mm512_mul_pd(s, exp8(_mm512_sub_pd(mx, _mm512_set1_pd(top))));
    return top + std::log(_mm512_reduce_add_pd(scaled));
}

VELMORA_TARGET_AVX512 double row_blocked(const double* Mi, const double* other, int m, double inv) {
    constexpr int kBlock = 256;
    alignas(64) double t[kBlock];
    const __m512d vinv = _mm512_set1_pd(inv);
    double top = -1e300;
    __m512d s = _mm512_setzero_pd();
    for (int j0 = 0; j0 < m; j0 += kBlock) {
        const int w = std::min(kBlock, m - j0);
        __m512d mx = _mm512_set1_pd(-1e300);
        for (int j = 0; j < w; j += 8) {
            const __m512d x = _mm512_mul_pd(
                _mm512_sub_pd(_mm512_loadu_pd(other + j0 + j), _mm512_loadu_pd(Mi + j0 + j)), vinv);
            _mm512_store_pd(t + j, x);
            mx = _mm512_max_pd(mx, x);
        }
        const double bm = _mm512_reduce_max_pd(mx);
        if (bm > top) {
            s = _mm512_mul_pd(s, exp8(_mm512_set1_pd(top - bm)));
            top = bm;
        }
        const __m512d vtop = _mm512_set1_pd(top);
        for (int j = 0; j < w; j += 8) s = _mm512_add_pd(s, exp8(_mm512_sub_pd(_mm512_load_pd(t + j), vtop)));
    }
    return top + std::log(_mm512_reduce_add_pd(s));
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int m = (argc > 2 ? std::atoi(argv[2]) : 1000) / 16 * 16;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 20;
    if (!__builtin_cpu_supports("x86-64-v4")) {
        std::puts("this CPU has no AVX-512");
        return 0;
    }
    const double reg = 1e-2, inv = 1.0 / reg;
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> M(static_cast<size_t>(n) * m), other(m), ref(n), out(n), shift(n);
    for (double& x : M) x = u(gen);
    for (double& x : other) x = 0.2 * u(gen);
    for (int i = 0; i < n; ++i) ref[i] = row_two_pass(&M[static_cast<size_t>(i) * m], other.data(), m, inv);
    for (int i = 0; i < n; ++i) shift[i] = ref[i] + 0.3 * (u(gen) - 0.5);  // the previous update's, a little off

    auto run = [&](const char* name, auto row) {
        double best = 1e9;
        for (int r = 0; r < repeats; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) out[i] = row(i);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        double diff = 0.0;
        for (int i = 0; i < n; ++i) diff = std::max(diff, std::fabs(out[i] - ref[i]) / std::fabs(ref[i]));
        std::printf("%-9s %7.3f ns/entry   max relative difference %.1e\n", name, best / (double(n) * m) * 1e9, diff);
    };
    std::printf("%d x %d, one thread, best of %d\n", n, m, repeats);
    run("two-pass", [&](int i) { return row_two_pass(&M[static_cast<size_t>(i) * m], other.data(), m, inv); });
    run("bound", [&](int i) { return row_bound(&M[static_cast<size_t>(i) * m], other.data(), m, inv, shift[i]); });
    run("online", [&](int i) { return row_online(&M[static_cast<size_t>(i) * m], other.data(), m, inv); });
    run("blocked", [&](int i) { return row_blocked(&M[static_cast<size_t>(i) * m], other.data(), m, inv); });
}
#else
int main() { std::puts("x86-64 with GCC only"); }
#endif
