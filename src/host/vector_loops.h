// Helpers of the host launchers' loops over vectors: static chunks shared out
// among the OpenMP threads, sums combined in chunk order (so a result does not
// depend on scheduling or on how many threads OpenMP grants), and clones for
// loops that need exact fused multiply-adds.
#pragma once

#include <omp.h>

#include <vector>

namespace velmora::host {

// Loops whose elements each carry an exact fma (a kernel's fma order): the
// x86-64-v3 clone (AVX2 and FMA) vectorises them; the default clone calls the
// C library's fma.
// Sanitizer builds do without: the clone resolvers run before the sanitizer
// runtime is up, and its instrumentation of them crashes at load time.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VELMORA_FMA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_FMA_CLONES
#endif

// Below this many elements a loop is not worth sharing out among threads.
constexpr long long kVectorParallelThreshold = 1 << 15;

inline int chunk_count(long long count) { return count >= kVectorParallelThreshold ? omp_get_max_threads() : 1; }

// body(lo, hi) for consecutive chunks [lo, hi) covering [0, count). The
// chunks are loop iterations, not thread numbers: every chunk runs whatever
// team OpenMP grants.
template <typename Body>
void for_chunks(long long count, Body&& body) {
    if (count <= 0) return;
    const int chunks = chunk_count(count);
#pragma omp parallel for schedule(static) num_threads(chunks) if (chunks > 1)
    for (int c = 0; c < chunks; ++c) body(count * c / chunks, count * (c + 1) / chunks);
}

// The chunk results of chunk(lo, hi) over the chunks of for_chunks, added
// (operator+=) in chunk order starting from T{}.
template <typename T, typename Chunk>
T sum_chunks(long long count, Chunk&& chunk) {
    if (count <= 0) return T{};
    const int chunks = chunk_count(count);
    std::vector<T> partial(chunks);
#pragma omp parallel for schedule(static) num_threads(chunks) if (chunks > 1)
    for (int c = 0; c < chunks; ++c) partial[c] = chunk(count * c / chunks, count * (c + 1) / chunks);
    T total{};
    for (const T& p : partial) total += p;
    return total;
}

}  // namespace velmora::host
