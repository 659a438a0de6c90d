// Sinkhorn block coordinate descent: alternate exact log-domain maximisation
// over alpha and beta until the iterate stops moving (modulo the shift that
// leaves the plan unchanged), then until the row marginals match a.
#include <cstddef>

#include "interrupt.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_bcd_kernel.h"
#include "solvers.h"
#include "utils.h"

namespace {

double* device_alloc(size_t count) {
    void* p = nullptr;
    CUDA_CHECK(cudaMalloc(&p, count * sizeof(double)));
    return static_cast<double*>(p);
}

}  // namespace

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device) {
    // Where host memory is device memory, the caller's arrays are used as
    // they are: no staged copy of M, no plan buffer beside P.
    inputs_on_device = inputs_on_device || velmora::kHostPointersAreDevicePointers;
    outputs_on_device = outputs_on_device || velmora::kHostPointersAreDevicePointers;
    const size_t N = static_cast<size_t>(n);
    const size_t Mcols = static_cast<size_t>(m);
    const size_t NM = N * Mcols;

    const double* dM = M;
    const double* da = a;
    const double* db = b;
    double* staged_M = nullptr;
    double* staged_a = nullptr;
    double* staged_b = nullptr;
    if (!inputs_on_device) {
        staged_M = device_alloc(NM);
        staged_a = device_alloc(N);
        staged_b = device_alloc(Mcols);
        CUDA_CHECK(cudaMemcpy(staged_M, M, NM * sizeof(double), cudaMemcpyHostToDevice));
        CUDA_CHECK(cudaMemcpy(staged_a, a, N * sizeof(double), cudaMemcpyHostToDevice));
        CUDA_CHECK(cudaMemcpy(staged_b, b, Mcols * sizeof(double), cudaMemcpyHostToDevice));
        dM = staged_M;
        da = staged_a;
        db = staged_b;
    }
    double* plan = outputs_on_device ? P : device_alloc(NM);

    double* alpha = device_alloc(N);
    double* beta = device_alloc(Mcols);
    double* log_a = device_alloc(N);
    double* log_b = device_alloc(Mcols);
    double* alpha_prev = device_alloc(N);
    double* beta_prev = device_alloc(Mcols);
    double* row_marginal = device_alloc(N > Mcols ? N : Mcols);

    compute_log_vector_cuda(da, log_a, n, cudaStreamPerThread);
    compute_log_vector_cuda(db, log_b, m, cudaStreamPerThread);

    if (x0 != nullptr) {
        const cudaMemcpyKind kind = inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
        CUDA_CHECK(cudaMemcpy(alpha, x0, N * sizeof(double), kind));
        CUDA_CHECK(cudaMemcpy(beta, x0 + N, Mcols * sizeof(double), kind));
    } else {
        CUDA_CHECK(cudaMemset(alpha, 0, N * sizeof(double)));
        CUDA_CHECK(cudaMemset(beta, 0, Mcols * sizeof(double)));
    }
    CUDA_CHECK(cudaMemset(alpha_prev, 0, N * sizeof(double)));
    CUDA_CHECK(cudaMemset(beta_prev, 0, Mcols * sizeof(double)));

    // Launch shapes are fixed inside the launchers from the device's
    // multiprocessor count; the legacy default stream orders every step.
    cudaStream_t stream = nullptr;
    if (max_iter > 0) {
        bool marginal_phase = false;
        // In the marginal phase the row marginal at (alpha, beta) comes from
        // the next alpha update (compute_marginal_from_update), computed into
        // alpha_prev, which that phase does not otherwise use. When the test
        // passes, alpha stays; else that update is the next iteration's alpha.
        bool alpha_ready = false;
        for (int i = 0;;) {
            bool tested = false;
            if (!marginal_phase) {
                CUDA_CHECK(cudaMemcpy(alpha_prev, alpha, N * sizeof(double), cudaMemcpyDeviceToDevice));
                CUDA_CHECK(cudaMemcpy(beta_prev, beta, Mcols * sizeof(double), cudaMemcpyDeviceToDevice));
            }
            if (!alpha_ready) compute_optimal_alpha(dM, beta, log_a, alpha, reg, n, m, stream);
            compute_optimal_beta(dM, alpha, log_b, beta, reg, n, m, stream);
            ++i;
            if (!marginal_phase) {
                // The switch takes effect from the next iteration on.
                const double d = compute_iter_difference(alpha, beta, alpha_prev, beta_prev, n, m);
                if (d < 10.0 * tol) marginal_phase = true;
            } else {
                compute_optimal_alpha(dM, beta, log_a, alpha_prev, reg, n, m, stream);
                compute_marginal_from_update(da, alpha, alpha_prev, row_marginal, reg, n);
                const double e = compute_l2_distance_cuda(row_marginal, da, n, cudaStreamPerThread);
                if (e < tol) {
                    *niter = i;
                    break;
                }
                tested = true;
            }
            *niter = i;
            if (i == max_iter || velmora::interrupt_requested()) break;
            alpha_ready = tested;
            if (tested) CUDA_CHECK(cudaMemcpy(alpha, alpha_prev, N * sizeof(double), cudaMemcpyDeviceToDevice));
        }
    }

    compute_transport_plan(dM, alpha, beta, plan, reg, n, m);

    if (!outputs_on_device) CUDA_CHECK(cudaMemcpy(P, plan, NM * sizeof(double), cudaMemcpyDeviceToHost));
    if (dual != nullptr) {
        const cudaMemcpyKind kind = outputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
        CUDA_CHECK(cudaMemcpy(dual, alpha, N * sizeof(double), kind));
        CUDA_CHECK(cudaMemcpy(dual + N, beta, Mcols * sizeof(double), kind));
    }

    CUDA_CHECK(cudaFree(alpha));
    CUDA_CHECK(cudaFree(beta));
    CUDA_CHECK(cudaFree(log_a));
    CUDA_CHECK(cudaFree(log_b));
    CUDA_CHECK(cudaFree(alpha_prev));
    CUDA_CHECK(cudaFree(beta_prev));
    CUDA_CHECK(cudaFree(row_marginal));
    if (!inputs_on_device) {
        CUDA_CHECK(cudaFree(staged_M));
        CUDA_CHECK(cudaFree(staged_a));
        CUDA_CHECK(cudaFree(staged_b));
    }
    if (!outputs_on_device) CUDA_CHECK(cudaFree(plan));
}

size_t sinkhorn_bcd_device_bytes(int n, int m, bool inputs_on_device, bool outputs_on_device) {
    inputs_on_device = inputs_on_device || velmora::kHostPointersAreDevicePointers;
    outputs_on_device = outputs_on_device || velmora::kHostPointersAreDevicePointers;
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), NM = N * Mc;
    size_t doubles = 3 * N + 3 * Mc + (N > Mc ? N : Mc);  // potentials, logs, previous iterate, marginal
    if (!inputs_on_device) doubles += NM + N + Mc;
    if (!outputs_on_device) doubles += NM;
    return doubles * sizeof(double);
}
