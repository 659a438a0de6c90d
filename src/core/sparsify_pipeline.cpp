// Host routine behind the plan-and-sparsification test entry: runs the
// evaluation, the top-K selection and the CSR assembly on copies of host data
// and hands every intermediate result back in host memory.
#include <cstddef>

#include "common/ot_math.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

// The caller supplies every output buffer: n row sums, m column sums, n + m - 1 gradient entries,
// n * (m - 1) plan values and positions, Ks + n + m - 1 values and column indices, and n + m row
// pointers. m must be at least 1, since the sizes below subtract one from it in unsigned
// arithmetic.
void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 long long* Tflatind, double* val, int* rowptr, int* colind) {
    const size_t N = static_cast<size_t>(n);
    const size_t Mc = static_cast<size_t>(m);
    const size_t Te = N * (Mc - 1);
    const int Ks = kept_offdiagonal_count(K, n, m);
    const size_t Hsize = N + Mc - 1;
    // Room for the Ks selected entries plus one more for each of the Hsize rows. With n = 3, m = 4
    // and Ks = 5, Te is 9, Hsize is 6, nnz is 11 and the row pointer array has 7 entries.
    const size_t nnz = static_cast<size_t>(Ks) + Hsize;
    const cudaStream_t stream = cudaStreamPerThread;
    // Every output needs at least one run; fewer is taken as one.
    const int runs = nrun < 1 ? 1 : nrun;

    double *d_gamma, *d_M, *d_ab, *d_T_scratch, *d_grad, *d_val;
    long long* d_Hflatind;
    int *d_colind, *d_rowptr, *d_row_counts;
    double* host_partials;
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_gamma), (N + Mc) * sizeof(double)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_M), N * Mc * sizeof(double)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_ab), (N + Mc) * sizeof(double)));
    // One block holds three arrays end to end: row sums at 0, column sums at N, plan values at N +
    // Mc. The launch calls and the copies back all rely on these offsets.
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_T_scratch), (N + Mc + Te) * sizeof(double)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_grad), Hsize * sizeof(double)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_val), nnz * sizeof(double)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_Hflatind), nnz * sizeof(long long)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_colind), nnz * sizeof(int)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_rowptr), (Hsize + 1) * sizeof(int)));
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d_row_counts), Hsize * sizeof(int)));
    // Page-locked and mapped, so host and device can both address it; it needs cudaFreeHost rather
    // than cudaFree.
    CUDA_CHECK(cudaHostAlloc(reinterpret_cast<void**>(&host_partials), 4096, cudaHostAllocMapped));

    CUDA_CHECK(cudaMemcpy(d_gamma, alpha, N * sizeof(double), cudaMemcpyHostToDevice));
    // beta follows alpha directly in one vector, and b follows a in d_ab the same way.
    CUDA_CHECK(cudaMemcpy(d_gamma + N, beta, Mc * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_M, M, N * Mc * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_ab, a, N * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_ab + N, b, Mc * sizeof(double), cudaMemcpyHostToDevice));

    for (int run = 0; run < runs; ++run) {
        // The objective and the gradient norm come back through host references, so they have no
        // copy below. Plan values must be stored here because the selection reads them next.
        launch_T_objfn_grad(d_gamma, d_M, d_ab, reg, n, m, true, true, d_grad, *objfn, *gnorm, d_T_scratch,
                            d_T_scratch + N + Mc, host_partials, stream);
        launch_H_sparsification(d_T_scratch + N + Mc, d_T_scratch, d_T_scratch + N, n, m, Ks, shift, d_val, d_Hflatind,
                                stream);
        // Each run finishes before the next overwrites the same buffers, so the results returned
        // are those of the last run.
        CUDA_CHECK(cudaDeviceSynchronize());
        CUDA_CHECK(cudaGetLastError());
    }
    // Only the indices are passed, so d_val keeps the order the selection gave it. Once after the
    // loop is enough, as it needs just the last d_Hflatind.
    launch_csr_conversion(d_Hflatind, d_colind, d_rowptr, d_row_counts, Ks, n, m, stream);
    // The conversion must have finished before d_colind and d_rowptr are copied out.
    CUDA_CHECK(cudaStreamSynchronize(stream));

    CUDA_CHECK(cudaMemcpy(Trowsums, d_T_scratch, N * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(Tcolsums, d_T_scratch + N, Mc * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(grad, d_grad, Hsize * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(Tvalues, d_T_scratch + N + Mc, Te * sizeof(double), cudaMemcpyDeviceToHost));
    // The positions of the stored entries follow from their indices.
    for (size_t t = 0; t < Te; ++t) Tflatind[t] = velmora::plan_entry_position(static_cast<long long>(t), n, m);
    CUDA_CHECK(cudaMemcpy(val, d_val, nnz * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(colind, d_colind, nnz * sizeof(int), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(rowptr, d_rowptr, (Hsize + 1) * sizeof(int), cudaMemcpyDeviceToHost));

    CUDA_CHECK(cudaFree(d_gamma));
    CUDA_CHECK(cudaFree(d_M));
    CUDA_CHECK(cudaFree(d_ab));
    CUDA_CHECK(cudaFree(d_T_scratch));
    CUDA_CHECK(cudaFree(d_grad));
    CUDA_CHECK(cudaFree(d_val));
    CUDA_CHECK(cudaFree(d_Hflatind));
    CUDA_CHECK(cudaFree(d_colind));
    CUDA_CHECK(cudaFree(d_rowptr));
    CUDA_CHECK(cudaFree(d_row_counts));
    CUDA_CHECK(cudaFreeHost(host_partials));
}
