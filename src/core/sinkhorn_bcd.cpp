// Sinkhorn block coordinate descent: alternate exact log-domain maximisation
// over alpha and beta until the iterate stops moving (modulo the shift that
// leaves the plan unchanged), then until the row marginals match a.
// All device work of a call runs in order on one stream, the default stream
// (the launchers without a stream argument use it too), so that every
// hand-off is ordered by the stream itself. An iteration waits for the
// device once, for the scalar of its convergence test, read through a mapped
// buffer allocated once per call; the call ends with a synchronisation, so
// the results are complete for a front-end that reads them on another stream.
#include <cmath>
#include <cstddef>
#include <memory>

#include "core/bcd_loop.h"
#include "core/cost_shift.h"
#include "core/device_memory.h"
#include "core/staging.h"
#include "interrupt.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_bcd_kernel.h"
#include "solvers.h"
#include "utils.h"

namespace {

// Slots of the mapped buffer the reductions write (one per block).
constexpr size_t kPartialSlots = 256;

}  // namespace

namespace velmora {

BcdRunResult bcd_iterate(BcdUpdates* updates, const BcdBuffers& w, int max_iter, double tol, double full_tol,
                         cudaStream_t stream, int* niter) {
    const size_t N = static_cast<size_t>(w.n), Mcols = static_cast<size_t>(w.m);
    const int n = w.n, m = w.m;
    double* alpha = w.alpha;
    double* beta = w.beta;
    double* alpha_prev = w.alpha_prev;
    double* row_marginal = w.row_marginal;
    const bool full_test = full_tol >= 0.0 && w.alpha_next != nullptr;
    BcdRunResult result;
    if (max_iter <= 0) return result;
    bool marginal_phase = false;
    // The next iteration's alpha, when the last one computed it already: in
    // the marginal phase the row marginal at (alpha, beta) comes from the
    // next alpha update (compute_marginal_from_update), computed into
    // alpha_prev, which that phase does not otherwise use; with a full_tol
    // in the first phase, into alpha_next. When the test passes, alpha stays.
    const double* pending_alpha = nullptr;
    // ||row sums - a|| from the alpha update held in `next`: the marginal,
    // the difference in place, then its norm through the mapped partials (one
    // wait, no allocation).
    // A relaxed side's update is the balanced one damped towards its offsets
    // (in place); the row marginal is read from the balanced update, before
    // its damping, against the rows' targets at the current alpha.
    const bool relax_a = w.offsets != nullptr && !std::isinf(w.lambda_a);
    const bool relax_b = w.offsets != nullptr && !std::isinf(w.lambda_b);
    const double tau_a = relax_a ? w.lambda_a / (w.lambda_a + w.reg) : 1.0;
    const double tau_b = relax_b ? w.lambda_b / (w.lambda_b + w.reg) : 1.0;
    auto damp_alpha = [&](double* x) {
        if (relax_a) compute_damped_update(x, w.offsets, tau_a, x, n, stream);
    };
    auto damp_beta = [&](double* x) {
        if (relax_b) compute_damped_update(x, w.offsets + n, tau_b, x, m, stream);
    };
    auto row_error = [&](const double* next) {
        compute_marginal_from_update(w.a, alpha, next, row_marginal, w.reg, n);
        const double* target = w.a;
        if (relax_a) {
            compute_relaxed_targets(w.a, w.offsets, alpha, w.lambda_a, w.targets, n, stream);
            target = w.targets;
        }
        compute_axpy_cuda(target, row_marginal, -1.0, row_marginal, n, stream);
        return compute_l2_norm_cuda(row_marginal, w.partials, n, stream);
    };
    for (int i = 0;;) {
        if (!marginal_phase) {
            CUDA_CHECK(cudaMemcpyAsync(alpha_prev, alpha, N * sizeof(double), cudaMemcpyDeviceToDevice, stream));
            CUDA_CHECK(cudaMemcpyAsync(w.beta_prev, beta, Mcols * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        }
        if (pending_alpha != nullptr)
            CUDA_CHECK(cudaMemcpyAsync(alpha, pending_alpha, N * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        else {
            bcd_update_alpha(updates, beta, alpha);
            damp_alpha(alpha);
        }
        pending_alpha = nullptr;
        bcd_update_beta(updates, alpha, beta);
        damp_beta(beta);
        ++i;
        result.row_error = -1.0;
        bool converged = false;
        if (!marginal_phase) {
            // The switch takes effect from the next iteration on.
            const double d =
                compute_iter_difference_fused(alpha, beta, alpha_prev, w.beta_prev, n, m, w.partials, stream);
            if (d < 10.0 * tol) marginal_phase = true;
            if (full_test) {
                // The update reads its output as a hint: given alpha, as an
                // update in place would, it is the one the next iteration makes.
                CUDA_CHECK(
                    cudaMemcpyAsync(w.alpha_next, alpha, N * sizeof(double), cudaMemcpyDeviceToDevice, stream));
                bcd_update_alpha(updates, beta, w.alpha_next);
                result.row_error = row_error(w.alpha_next);
                damp_alpha(w.alpha_next);
                converged = result.row_error < full_tol;
                pending_alpha = w.alpha_next;
            }
        } else {
            bcd_update_alpha(updates, beta, alpha_prev);
            result.row_error = row_error(alpha_prev);
            damp_alpha(alpha_prev);
            converged = result.row_error < tol || (full_test && result.row_error < full_tol);
            pending_alpha = alpha_prev;
        }
        result.niter = i;
        if (niter != nullptr) *niter = i;
        if (converged) {
            result.reason = StopReason::kConverged;
            break;
        }
        if (i == max_iter) break;
        if (velmora::interrupt_requested()) {
            result.reason = StopReason::kInterrupted;
            break;
        }
    }
    return result;
}

}  // namespace velmora

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device, StopReason* stop) {
    using velmora::BcdBuffers;
    using velmora::DeviceArray;
    // Where host memory is device memory, the caller's arrays are used as
    // they are: no staged copy of M, no plan buffer beside P.
    inputs_on_device = inputs_on_device || velmora::kHostPointersAreDevicePointers;
    outputs_on_device = outputs_on_device || velmora::kHostPointersAreDevicePointers;
    const size_t N = static_cast<size_t>(n);
    const size_t Mcols = static_cast<size_t>(m);
    const size_t NM = N * Mcols;
    const cudaStream_t stream = nullptr;

    // Owned buffers: released on every way out, an exception included.
    DeviceArray<double> staged_M, staged_a, staged_b, plan_buffer;
    const double* dM = M;
    const double* da = a;
    const double* db = b;
    if (!inputs_on_device) {
        staged_M = DeviceArray<double>(NM);
        staged_a = DeviceArray<double>(N);
        staged_b = DeviceArray<double>(Mcols);
        velmora::copy_to_device_staged(staged_M.get(), M, NM * sizeof(double), stream);
        CUDA_CHECK(cudaMemcpyAsync(staged_a.get(), a, N * sizeof(double), cudaMemcpyHostToDevice, stream));
        CUDA_CHECK(cudaMemcpyAsync(staged_b.get(), b, Mcols * sizeof(double), cudaMemcpyHostToDevice, stream));
        dM = staged_M.get();
        da = staged_a.get();
        db = staged_b.get();
    }
    // Costs far from zero against reg: the run works with them shifted (in
    // the staged copy when there is one).
    const velmora::CostShift shift(dM, n, m, reg, stream, staged_M.get());
    dM = shift.costs();
    if (!outputs_on_device) plan_buffer = DeviceArray<double>(NM);
    double* plan = outputs_on_device ? P : plan_buffer.get();

    const DeviceArray<double> alpha_buffer(N), beta_buffer(Mcols), log_a_buffer(N), log_b_buffer(Mcols);
    const DeviceArray<double> alpha_prev_buffer(N), beta_prev_buffer(Mcols);
    const DeviceArray<double> row_marginal_buffer(N > Mcols ? N : Mcols);
    const velmora::MappedHostArray partials(kPartialSlots);
    double* alpha = alpha_buffer.get();
    double* beta = beta_buffer.get();
    double* log_a = log_a_buffer.get();
    double* log_b = log_b_buffer.get();
    double* alpha_prev = alpha_prev_buffer.get();
    double* beta_prev = beta_prev_buffer.get();
    double* row_marginal = row_marginal_buffer.get();

    compute_log_vector_cuda(da, log_a, n, stream);
    compute_log_vector_cuda(db, log_b, m, stream);

    if (x0 != nullptr) {
        const cudaMemcpyKind kind = inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
        CUDA_CHECK(cudaMemcpyAsync(alpha, x0, N * sizeof(double), kind, stream));
        CUDA_CHECK(cudaMemcpyAsync(beta, x0 + N, Mcols * sizeof(double), kind, stream));
        shift.to_shifted(alpha, beta, stream);
    } else {
        CUDA_CHECK(cudaMemsetAsync(alpha, 0, N * sizeof(double), stream));
        CUDA_CHECK(cudaMemsetAsync(beta, 0, Mcols * sizeof(double), stream));
    }
    CUDA_CHECK(cudaMemsetAsync(alpha_prev, 0, N * sizeof(double), stream));
    CUDA_CHECK(cudaMemsetAsync(beta_prev, 0, Mcols * sizeof(double), stream));

    // Launch shapes are fixed inside the launchers from the device's
    // multiprocessor count. The updates may use the plan's buffer until the
    // plan is written.
    const std::unique_ptr<BcdUpdates, void (*)(BcdUpdates*)> updates(
        bcd_updates_begin(dM, log_a, log_b, plan, reg, n, m, stream), &bcd_updates_end);
    const BcdBuffers buffers{da, alpha, beta, alpha_prev, beta_prev, row_marginal, nullptr, partials.get(), n, m, reg};
    const StopReason reason =
        velmora::bcd_iterate(updates.get(), buffers, max_iter, tol, -1.0, stream, niter).reason;

    if (stop != nullptr) *stop = reason;

    compute_transport_plan(dM, alpha, beta, plan, reg, n, m);
    // The plan is the shifted problem's; the dual is given in the units of M.
    shift.to_original(alpha, beta, stream);

    if (!outputs_on_device) velmora::copy_to_host_staged(P, plan, NM * sizeof(double), stream);
    if (dual != nullptr) {
        const cudaMemcpyKind kind = outputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
        CUDA_CHECK(cudaMemcpyAsync(dual, alpha, N * sizeof(double), kind, stream));
        CUDA_CHECK(cudaMemcpyAsync(dual + N, beta, Mcols * sizeof(double), kind, stream));
    }
    // The results are complete before a front-end reads them (PyTorch reads
    // on its own stream).
    CUDA_CHECK(cudaStreamSynchronize(stream));
}

size_t sinkhorn_bcd_device_bytes(int n, int m, bool inputs_on_device, bool outputs_on_device) {
    inputs_on_device = inputs_on_device || velmora::kHostPointersAreDevicePointers;
    outputs_on_device = outputs_on_device || velmora::kHostPointersAreDevicePointers;
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), NM = N * Mc;
    size_t doubles = 3 * N + 3 * Mc + (N > Mc ? N : Mc);  // potentials, logs, previous iterate, marginal
    if (!inputs_on_device) doubles += NM + N + Mc;
    if (!outputs_on_device) doubles += NM;
    doubles += N + 2 * Mc;  // the cost shift's minima and column ranges
    return doubles * sizeof(double) + bcd_updates_device_bytes(n, m);
}

size_t sinkhorn_cost_shift_bytes(int n, int m, double largest_cost, double reg, bool inputs_on_device) {
    return velmora::cost_shift_device_bytes(n, m, largest_cost, reg, inputs_on_device);
}
