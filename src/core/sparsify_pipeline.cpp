// Host routine behind the plan-and-sparsification test entry: runs the
// evaluation, the top-K selection and the CSR assembly on copies of host data
// and hands every intermediate result back in host memory.
#include <cstddef>

#include "common/ot_math.h"
#include "core/device_memory.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

// Copies the host inputs to the device, evaluates the plan at gamma, selects its kept entries,
// assembles the CSR matrix and copies each result back before returning. The launches hand data on
// through device buffers: the evaluation fills one scratch block with sums and plan entries, the
// selection reads it and writes values and flat indices, and the CSR conversion turns those
// indices into columns and row pointers. Each run overwrites the same buffers, so the results are
// those of the last one. objfn and gnorm must not be null, since they are dereferenced as launch
// arguments.
void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 long long* Tflatind, double* val, int* rowptr, int* colind) {
    const size_t N = static_cast<size_t>(n);
    const size_t Mc = static_cast<size_t>(m);
    // The last column has no stored entries, and m must be at least 1 because Mc - 1 is unsigned
    // and would wrap at zero. For n = 3 and m = 4, Te is 9 and Hsize 6; with Ks = 5 the matrix has
    // 11 entries and 7 row pointers.
    const size_t Te = N * (Mc - 1);
    const int Ks = kept_offdiagonal_count(K, n, m);
    const size_t Hsize = N + Mc - 1;
    const size_t nnz = static_cast<size_t>(Ks) + Hsize;
    const cudaStream_t stream = cudaStreamPerThread;
    // Every output needs at least one run; fewer is taken as one.
    const int runs = nrun < 1 ? 1 : nrun;

    using velmora::DeviceArray;
    // T_scratch is one block of N row sums, Mc column sums and Te plan entries, in that order; the
    // offsets N and N + Mc below rely on it.
    const DeviceArray<double> gamma_buffer(N + Mc), M_buffer(N * Mc), ab_buffer(N + Mc), T_scratch_buffer(N + Mc + Te);
    const DeviceArray<double> grad_buffer(Hsize), val_buffer(nnz);
    const DeviceArray<long long> Hflatind_buffer(nnz);
    const DeviceArray<int> colind_buffer(nnz), rowptr_buffer(Hsize + 1), row_counts_buffer(Hsize);
    const velmora::MappedHostArray partials(512);
    double *d_gamma = gamma_buffer.get(), *d_M = M_buffer.get(), *d_ab = ab_buffer.get();
    double *d_T_scratch = T_scratch_buffer.get(), *d_grad = grad_buffer.get(), *d_val = val_buffer.get();
    long long* d_Hflatind = Hflatind_buffer.get();
    int *d_colind = colind_buffer.get(), *d_rowptr = rowptr_buffer.get(), *d_row_counts = row_counts_buffer.get();
    double* host_partials = partials.get();

    CUDA_CHECK(cudaMemcpy(d_gamma, alpha, N * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_gamma + N, beta, Mc * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_M, M, N * Mc * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_ab, a, N * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_ab + N, b, Mc * sizeof(double), cudaMemcpyHostToDevice));

    for (int run = 0; run < runs; ++run) {
        // The entries must be stored (the first true), since the selection and the copy to Tvalues
        // read them.
        launch_T_objfn_grad(d_gamma, d_M, d_ab, reg, n, m, true, true, d_grad, *objfn, *gnorm, d_T_scratch,
                            d_T_scratch + N + Mc, host_partials, stream);
        launch_H_sparsification(d_T_scratch + N + Mc, d_T_scratch, d_T_scratch + N, n, m, Ks, shift, d_val, d_Hflatind,
                                stream);
        CUDA_CHECK(cudaDeviceSynchronize());
        CUDA_CHECK(cudaGetLastError());
    }
    launch_csr_conversion(d_Hflatind, d_colind, d_rowptr, d_row_counts, Ks, n, m, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));

    CUDA_CHECK(cudaMemcpy(Trowsums, d_T_scratch, N * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(Tcolsums, d_T_scratch + N, Mc * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(grad, d_grad, Hsize * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(Tvalues, d_T_scratch + N + Mc, Te * sizeof(double), cudaMemcpyDeviceToHost));
    // The positions of the stored entries follow from their indices.
    for (size_t t = 0; t < Te; ++t) Tflatind[t] = velmora::plan_entry_position(static_cast<long long>(t), n, m);
    // The caller's val and colind need room for Ks + Hsize entries, a size that follows Ks and not
    // K.
    CUDA_CHECK(cudaMemcpy(val, d_val, nnz * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(colind, d_colind, nnz * sizeof(int), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(rowptr, d_rowptr, (Hsize + 1) * sizeof(int), cudaMemcpyDeviceToHost));

}
