// Launcher timings of the sparse Hessian pipeline: launch_T_objfn_grad (with
// and without storing the plan), launch_H_sparsification, launch_csr_conversion
// and the value refresh of launch_sphess, each the median of several calls.
// Built with -DVELMORA_BUILD_BENCH=ON (`make bench` does so):
//
//   build/host/bench_sparsify_launchers [n m [K [reps]]]
//
// (an emulated build directory builds the same program on the emulator.)
// The problem: costs on [0, 1), reg = 0.01, duals placing the plan's mass
// around one per row.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

namespace {

// Times reps calls of f and returns the middle sample in milliseconds, so a single slow call does
// not move the result. An even count gives the upper of the two middle samples: with 4 calls,
// t[2], the third smallest. reps must be at least 1, since t[0] has to exist.
template <typename F>
double median_ms(int reps, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Asks for at least one element, so a count of 0 still makes a valid request. The caller owns the
// pointer and releases it with cudaFree.
template <typename T>
T* device_alloc(size_t count) {
    T* p = nullptr;
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&p), std::max<size_t>(count, 1) * sizeof(T)));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int m = argc > 2 ? std::atoi(argv[2]) : 2000;
    // Default K is about ten entries per row or column of the shorter side: for 2000 x 2000, 2000
    // * 0.005 * 1999 = 19990. When min(n, m) is 10 or less the fraction is capped at 1 and K
    // covers all n * (m - 1) entries.
    const int K = argc > 3 ? std::atoi(argv[3]) : std::max(1, int(n * std::min(10.0 / std::min(n, m), 1.0) * (m - 1)));
    const int reps = argc > 4 ? std::atoi(argv[4]) : 9;
    const double reg = 0.01, shift = 1e-3;
    // The last column is left out of the stored plan and of the Hessian: 2000 x 2000 gives Te =
    // 3998000 and Hsize = 3999. The size_t operands keep these products from overflowing int.
    const size_t N = n, Mc = m, Te = N * (Mc - 1), Hsize = N + Mc - 1;
    const size_t nnz = kept_offdiagonal_count(K, n, m) + Hsize;

    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> M(N * Mc), gamma(N + Mc, 0.0), ab(N + Mc, 1.0 / std::max(n, m));
    for (double& x : M) x = unit(rng);
    for (size_t i = 0; i < N; ++i) gamma[i] = -reg * std::log(double(m)) + 0.5 * reg * unit(rng);

    double* d_gamma = device_alloc<double>(N + Mc);
    double* d_M = device_alloc<double>(N * Mc);
    double* d_ab = device_alloc<double>(N + Mc);
    // One buffer in three parts: n values, m values, then the Te plan entries from offset N + Mc.
    // The launches below address the parts by these offsets.
    double* d_T = device_alloc<double>(N + Mc + Te);
    double* d_grad = device_alloc<double>(Hsize);
    double* d_val = device_alloc<double>(nnz);
    long long* d_Hflatind = device_alloc<long long>(nnz);
    int* d_colind = device_alloc<int>(nnz);
    int* d_rowptr = device_alloc<int>(Hsize + 1);
    int* d_counts = device_alloc<int>(Hsize);
    double* partials = nullptr;
    // Mapped host memory can be written by kernels and read by the host without a copy. The size
    // is 4096 bytes, not elements.
    CUDA_CHECK(cudaHostAlloc(reinterpret_cast<void**>(&partials), 4096, cudaHostAllocMapped));
    CUDA_CHECK(cudaMemcpy(d_gamma, gamma.data(), (N + Mc) * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_M, M.data(), N * Mc * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_ab, ab.data(), (N + Mc) * sizeof(double), cudaMemcpyHostToDevice));
    const cudaStream_t s = cudaStreamPerThread;
    double objfn = 0.0, gnorm = 0.0;

    auto evaluate = [&](bool store) {
        launch_T_objfn_grad(d_gamma, d_M, d_ab, reg, n, m, store, true, d_grad, objfn, gnorm, d_T, d_T + N + Mc,
                            partials, s);
    };
    evaluate(true);  // warm-up: first touch of every buffer
    const double t_eval = median_ms(reps, [&] { evaluate(false); });
    const double t_eval_store = median_ms(reps, [&] { evaluate(true); });
    // Reads the plan that the storing evaluations above left in d_T, so it has to come after them.
    // The positions it writes to d_Hflatind are the input of the conversion below.
    const double t_select = median_ms(reps, [&] {
        launch_H_sparsification(d_T + N + Mc, d_T, d_T + N, n, m, K, shift, d_val, d_Hflatind, s);
    });
    const double t_csr = median_ms(reps, [&] {
        launch_csr_conversion(d_Hflatind, d_colind, d_rowptr, d_counts, kept_offdiagonal_count(K, n, m), n, m, s);
        // Waiting inside the timed call makes the sample include the queued device work, not just
        // the time to submit it.
        cudaStreamSynchronize(s);
    });
    // Needs the pattern arrays filled by the two preceding phases, as it reuses them.
    const double t_refresh = median_ms(reps, [&] {
        launch_sphess(d_gamma, d_M, d_T, d_T + N + Mc, reg, shift, n, m, K, d_val, d_Hflatind, d_colind, d_rowptr, true,
                      s);
        cudaStreamSynchronize(s);
    });

    std::printf("n = %d, m = %d, K = %d, median of %d (objfn %.6g, gnorm %.3g)\n", n, m, K, reps, objfn, gnorm);
    std::printf("  launch_T_objfn_grad            %9.2f ms\n", t_eval);
    std::printf("  launch_T_objfn_grad, store_T   %9.2f ms\n", t_eval_store);
    std::printf("  launch_H_sparsification        %9.2f ms\n", t_select);
    std::printf("  launch_csr_conversion          %9.2f ms\n", t_csr);
    std::printf("  launch_sphess, reused pattern  %9.2f ms\n", t_refresh);

    cudaFree(d_gamma);
    cudaFree(d_M);
    cudaFree(d_ab);
    cudaFree(d_T);
    cudaFree(d_grad);
    cudaFree(d_val);
    cudaFree(d_Hflatind);
    cudaFree(d_colind);
    cudaFree(d_rowptr);
    cudaFree(d_counts);
    // Memory from cudaHostAlloc is released with cudaFreeHost, not cudaFree.
    cudaFreeHost(partials);
    return 0;
}
