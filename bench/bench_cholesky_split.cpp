// Phase timings of SparseCholeskySolver (analysis, factorisation, solve) on a
// system written by bench_cholesky.py, which runs it. Built with
// -DVELMORA_BUILD_BENCH=ON (`make bench` does so) as build/host/bench_cholesky_split.
//
// Input file (native byte order): int32 n, int32 nnz, int32 rowptr[n + 1],
// int32 colind[nnz], float64 values[nnz], float64 rhs[n].
// Output: one line "analysis_s=... factorization_s=... solve_s=... solve2_s=..."
// with the median over the repetitions, then the solution (one value a line)
// when a second path is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "linsolve.h"

namespace {

template <typename T>
bool read(std::FILE* f, T* data, size_t count) {
    return std::fread(data, sizeof(T), count, f) == count;
}

template <typename F>
double median_seconds(int reps, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s system.bin [solution.txt] [repetitions]\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    int n = 0, nnz = 0;
    if (f == nullptr || !read(f, &n, 1) || !read(f, &nnz, 1) || n < 1 || nnz < 1) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<int> rowptr(static_cast<size_t>(n) + 1), colind(static_cast<size_t>(nnz));
    std::vector<double> values(static_cast<size_t>(nnz)), rhs(static_cast<size_t>(n));
    if (!read(f, rowptr.data(), rowptr.size()) || !read(f, colind.data(), colind.size()) ||
        !read(f, values.data(), values.size()) || !read(f, rhs.data(), rhs.size())) {
        std::fprintf(stderr, "truncated %s\n", argv[1]);
        return 1;
    }
    std::fclose(f);
    const int reps = argc > 3 ? std::atoi(argv[3]) : 7;

    std::vector<double> x(static_cast<size_t>(n)), rhs2(2 * static_cast<size_t>(n)), x2(2 * static_cast<size_t>(n));
    std::copy(rhs.begin(), rhs.end(), rhs2.begin());
    std::copy(rhs.begin(), rhs.end(), rhs2.begin() + n);

    SparseCholeskySolver s;
    s.set_A(values.data(), colind.data(), rowptr.data(), n, static_cast<uint64_t>(nnz));
    s.set_b(rhs.data(), n, 1);
    s.set_x(x.data(), n, 1);
    // Host targets run every phase eagerly, so wall-clock time per call is the
    // phase's time.
    const double t_analysis = median_seconds(reps, [&] { s.analyze(); });
    const double t_factor = median_seconds(reps, [&] { s.factorize(); });
    const double t_solve = median_seconds(reps, [&] { s.solve(); });
    s.set_b(rhs2.data(), n, 2);
    s.set_x(x2.data(), n, 2);
    const double t_solve2 = median_seconds(reps, [&] { s.solve(); });
    std::printf("analysis_s=%.6e factorization_s=%.6e solve_s=%.6e solve2_s=%.6e\n", t_analysis, t_factor, t_solve,
                t_solve2);

    if (argc > 2) {
        std::FILE* out = std::fopen(argv[2], "w");
        if (out == nullptr) return 1;
        for (double v : x) std::fprintf(out, "%.17g\n", v);
        std::fclose(out);
    }
    return 0;
}
