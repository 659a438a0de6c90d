#include "core/problem.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bcd_loop.h"
#include "core/staging.h"
#include "platform/check.h"
#include "sinkhorn_splr_kernel.h"
#include "utils.h"

namespace velmora {

namespace {

// Slots of the mapped partials: the BCD reductions use 256, the evaluation
// of the full error 512.
constexpr size_t kPartialSlots = 1024;

}  // namespace

TransportProblem::TransportProblem(DenseCosts costs, const double* a, const double* b, double reg, int n, int m,
                                   Marginals marginals)
    : n_(n), m_(m), reg_(reg), marginals_(marginals), partials_(kPartialSlots) {
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc, NM = N * Mc;
    // All set-up work runs on the legacy default stream, like the BCD runs.
    const cudaStream_t stream = nullptr;
    const double* M = costs.M;
    if (!(costs.on_device || kHostPointersAreDevicePointers)) {
        staged_M_ = DeviceArray<double>(NM);
        copy_to_device_staged(staged_M_.get(), costs.M, NM * sizeof(double), stream);
        M = staged_M_.get();
    }
    ab_ = DeviceArray<double>(total);
    log_ab_ = DeviceArray<double>(total);
    CUDA_CHECK(cudaMemcpyAsync(ab_.get(), a, N * sizeof(double), cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(ab_.get() + N, b, Mc * sizeof(double), cudaMemcpyHostToDevice, stream));
    compute_log_vector_cuda(ab_.get(), log_ab_.get(), static_cast<int>(total), stream);
    // Shifted once, in the staged copy when there is one (never in the
    // caller's memory).
    shift_ = std::make_unique<CostShift>(M, n, m, reg, stream, staged_M_.get(), costs.largest);
    costs_ = shift_->costs();
    if (!marginals_.balanced()) {
        // c = reg log(a, b) - (r, s): the shift's offsets are what
        // to_original adds to a zero dual.
        relax_offset_ = DeviceArray<double>(total);
        CUDA_CHECK(cudaMemsetAsync(relax_offset_.get(), 0, total * sizeof(double), stream));
        shift_->to_original(relax_offset_.get(), relax_offset_.get() + N, stream);
        compute_axpy_cuda(log_ab_.get(), relax_offset_.get(), -reg, relax_offset_.get(), static_cast<int>(total),
                          stream);
        compute_scaling_inplace_cuda(-1.0, relax_offset_.get(), static_cast<int>(total), stream);
        targets_ = DeviceArray<double>(total);
    }

    plan_ = DeviceArray<double>(NM);
    allocate_iterates(stream);
    // The BCD runs' update object, with what it holds on the device, made
    // here so that no run allocates.
    updates_.reset(bcd_updates_begin(costs_, log_ab_.get(), log_ab_.get() + n_, plan_.get(), reg_, n_, m_, stream));
    CUDA_CHECK(cudaDeviceSynchronize());
}

TransportProblem::TransportProblem(PointCloudCosts costs, const double* a, const double* b, double reg, int n, int m,
                                   Marginals marginals)
    : n_(n), m_(m), reg_(reg), marginals_(marginals), partials_(kPartialSlots), online_(true) {
    if (costs.d < 1) throw std::invalid_argument("point clouds need at least one coordinate");
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc;
    const size_t d = static_cast<size_t>(costs.d);
    const cudaStream_t stream = nullptr;
    // X, Y, then their transposes, in one buffer (staged from host memory).
    std::vector<double> points(2 * total * d);
    std::copy(costs.X, costs.X + N * d, points.begin());
    std::copy(costs.Y, costs.Y + Mc * d, points.begin() + N * d);
    double* Xt = points.data() + total * d;
    double* Yt = Xt + N * d;
    for (size_t i = 0; i < N; ++i)
        for (size_t k = 0; k < d; ++k) Xt[k * N + i] = costs.X[i * d + k];
    for (size_t j = 0; j < Mc; ++j)
        for (size_t k = 0; k < d; ++k) Yt[k * Mc + j] = costs.Y[j * d + k];
    points_ = DeviceArray<double>(points.size());
    CUDA_CHECK(cudaMemcpyAsync(points_.get(), points.data(), points.size() * sizeof(double), cudaMemcpyHostToDevice,
                               stream));
    const double* base = points_.get();
    clouds_ = PointClouds{base, base + N * d, base + total * d, base + total * d + N * d, n, m, costs.d,
                          costs.metric, costs.scale};
    ab_ = DeviceArray<double>(total);
    log_ab_ = DeviceArray<double>(total);
    CUDA_CHECK(cudaMemcpyAsync(ab_.get(), a, N * sizeof(double), cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(ab_.get() + N, b, Mc * sizeof(double), cudaMemcpyHostToDevice, stream));
    compute_log_vector_cuda(ab_.get(), log_ab_.get(), static_cast<int>(total), stream);
    if (!marginals_.balanced()) {
        relax_offset_ = DeviceArray<double>(total);
        CUDA_CHECK(cudaMemsetAsync(relax_offset_.get(), 0, total * sizeof(double), stream));
        compute_axpy_cuda(log_ab_.get(), relax_offset_.get(), reg, relax_offset_.get(), static_cast<int>(total),
                          stream);
        targets_ = DeviceArray<double>(total);
    }
    std::vector<double> ones(std::max(N, Mc), 1.0);
    ones_ = DeviceArray<double>(ones.size());
    CUDA_CHECK(cudaMemcpyAsync(ones_.get(), ones.data(), ones.size() * sizeof(double), cudaMemcpyHostToDevice, stream));

    allocate_iterates(stream);
    updates_.reset(bcd_updates_begin_online(clouds_, log_ab_.get(), log_ab_.get() + n_, reg_, stream));
    // The host copy of the points is freed when this returns.
    CUDA_CHECK(cudaDeviceSynchronize());
}

TransportProblem::~TransportProblem() = default;

void TransportProblem::allocate_iterates(cudaStream_t stream) {
    const size_t N = static_cast<size_t>(n_), Mc = static_cast<size_t>(m_), total = N + Mc;
    dual_ = DeviceArray<double>(total);
    dual_out_ = DeviceArray<double>(total);
    alpha_prev_ = DeviceArray<double>(N);
    beta_prev_ = DeviceArray<double>(Mc);
    row_marginal_ = DeviceArray<double>(std::max(N, Mc));
    alpha_next_ = DeviceArray<double>(N);
    // The runs start from 0 as the solvers' calls without x0 do; the
    // previous iterate is defined content (the host updates read their
    // output as a hint).
    CUDA_CHECK(cudaMemsetAsync(dual_.get(), 0, total * sizeof(double), stream));
    CUDA_CHECK(cudaMemsetAsync(alpha_prev_.get(), 0, N * sizeof(double), stream));
    CUDA_CHECK(cudaMemsetAsync(beta_prev_.get(), 0, Mc * sizeof(double), stream));
    CUDA_CHECK(cudaMemsetAsync(alpha_next_.get(), 0, N * sizeof(double), stream));
}

void TransportProblem::require_online(const char* what) const {
    if (!online_) throw std::logic_error(std::string(what) + " needs a problem with online costs");
}

void TransportProblem::plan_block(int i0, int i1, int j0, int j1, double* out) {
    require_online("plan_block");
    compute_plan_block_online(clouds_, alpha(), beta(), reg_, i0, i1, j0, j1, out, nullptr);
    CUDA_CHECK(cudaDeviceSynchronize());
}

void TransportProblem::plan_apply(bool transpose, const double* V, int k, double* out) {
    require_online("plan_apply");
    if (transpose)
        compute_plan_apply_online(clouds_.swapped(), beta(), alpha(), reg_, V, k, out, nullptr);
    else
        compute_plan_apply_online(clouds_, alpha(), beta(), reg_, V, k, out, nullptr);
    CUDA_CHECK(cudaDeviceSynchronize());
}

double TransportProblem::plan_cost() {
    require_online("plan_cost");
    const DeviceArray<double> rows(static_cast<size_t>(n_));
    compute_plan_cost_rows_online(clouds_, alpha(), beta(), reg_, rows.get(), nullptr);
    std::vector<double> host(static_cast<size_t>(n_));
    CUDA_CHECK(cudaMemcpy(host.data(), rows.get(), host.size() * sizeof(double), cudaMemcpyDeviceToHost));
    double total = 0.0;
    for (double r : host) total += r;
    return total;
}

void TransportProblem::changed() {
    plan_formed_ = false;
    error_ = -1.0;
}

double* TransportProblem::plan_buffer() {
    if (plan_.get() == nullptr) plan_ = DeviceArray<double>(static_cast<size_t>(n_) * static_cast<size_t>(m_));
    return plan_.get();
}

void TransportProblem::run_bcd(int max_iter, double tol, double full_tol) {
    const cudaStream_t stream = nullptr;
    // The kernel matrix stays in plan_ from one run to the next; the plan or
    // an SPLR run overwrites it, and the updates then begin again.
    // After take_plan() the update object is made again, on the new buffer.
    if (!updates_)
        updates_.reset(bcd_updates_begin(costs_, log_ab_.get(), log_ab_.get() + n_, plan_buffer(), reg_, n_, m_, stream));
    changed();
    BcdBuffers buffers{ab_.get(),         alpha(), beta(), alpha_prev_.get(), beta_prev_.get(),
                       row_marginal_.get(), alpha_next_.get(), partials_.get(), n_,   m_,
                       reg_};
    if (!marginals_.balanced()) {
        buffers.offsets = relax_offset_.get();
        buffers.lambda_a = marginals_.lambda_a;
        buffers.lambda_b = marginals_.lambda_b;
        buffers.targets = targets_.get();
    }
    const BcdRunResult run = bcd_iterate(updates_.get(), buffers, max_iter, tol, full_tol, stream);
    CUDA_CHECK(cudaDeviceSynchronize());
    started_ = started_ || run.niter > 0;
    from_splr_ = from_splr_ && run.niter == 0;
    info_.niter_bcd += run.niter;
    info_.ran = true;
    info_.stop = run.reason;
    // The columns are exact after a beta update, up to its rounding.
    if (run.row_error >= 0.0) error_ = run.row_error;
}

void TransportProblem::run_splr(int max_iter, double tol, const SplrRunOptions& options, double full_tol) {
    const cudaStream_t stream = cudaStreamPerThread;
    // SPLR keeps its plan entries in plan_ (dense costs; online ones store none).
    if (updates_) bcd_updates_restart(updates_.get());
    changed();
    CUDA_CHECK(cudaDeviceSynchronize());
    const size_t total = static_cast<size_t>(n_) + static_cast<size_t>(m_);
    // A relaxed problem's full dual is free: no entry is held at 0.
    const bool relaxed = !marginals_.balanced();
    SplrMarginalTerms relaxation;
    if (relaxed) relaxation = SplrMarginalTerms{relax_offset_.get(), marginals_.lambda_a, marginals_.lambda_b, nullptr};
    const size_t K = splr_pattern_capacity_of(n_, splr_kept_columns(m_, relaxation), splr_density(options.density_max));
    std::unique_ptr<SPLRSolver> solver =
        online_ ? std::make_unique<SPLRSolver>(clouds_, ab_.get(), ab_.get() + n_, reg_, K, relaxation)
                : std::make_unique<SPLRSolver>(costs_, ab_.get(), ab_.get() + n_, reg_, n_, m_, K,
                                               /*inputs_on_device=*/true, plan_buffer(), relaxation);
    SPLRSolver& s = *solver;
    s.mass_step = splr_mass_step_;
    if (started_) {
        CUDA_CHECK(cudaMemcpyAsync(s.gamma, dual_.get(), total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        if (!relaxed) shift_gamma(s.gamma, n_, m_, stream);
    } else {
        splr_start_from_zero(s);
    }
    int niter = 0;
    SplrRunInfo run;
    double error = -1.0;
    splr_iterate(s, max_iter, tol, full_tol, options, &niter, &run, &error);
    // A run that went back to an earlier iterate has not evaluated it last:
    // a relaxed one's error is measured here, from the solver's own terms.
    if (relaxed && error < 0.0) error = splr_full_error(s);
    CUDA_CHECK(cudaMemcpyAsync(dual_.get(), s.gamma, total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
    CUDA_CHECK(cudaDeviceSynchronize());
    started_ = true;
    from_splr_ = !relaxed;
    info_.niter_splr += niter;
    info_.ran = true;
    info_.stop = run.reason;
    info_.gnorm = run.gnorm;
    info_.splr = run;
    error_ = error;
}

void TransportProblem::set_dual(const double* x, bool on_device) {
    const size_t total = static_cast<size_t>(n_) + static_cast<size_t>(m_);
    const cudaMemcpyKind kind = on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaMemcpyAsync(dual_.get(), x, total * sizeof(double), kind, nullptr));
    if (shift_) shift_->to_shifted(alpha(), beta(), nullptr);
    CUDA_CHECK(cudaDeviceSynchronize());
    started_ = true;
    from_splr_ = false;
    changed();
}

void TransportProblem::dual(double* out, bool on_device) const {
    const size_t total = static_cast<size_t>(n_) + static_cast<size_t>(m_);
    const cudaStream_t stream = nullptr;
    CUDA_CHECK(cudaMemcpyAsync(dual_out_.get(), dual_.get(), total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
    if (shift_ && shift_->active()) {
        shift_->to_original(dual_out_.get(), dual_out_.get() + n_, stream);
        // A balanced SPLR dual keeps its last entry 0, as cuda_sinkhorn_splr
        // gives it; a relaxed problem's dual is unique.
        if (from_splr_ && marginals_.balanced()) shift_gamma(dual_out_.get(), n_, m_, stream);
    }
    CUDA_CHECK(cudaMemcpyAsync(out, dual_out_.get(), total * sizeof(double),
                               on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaDeviceSynchronize());
}

const double* TransportProblem::plan() {
    if (online_) throw std::logic_error("a problem with online costs forms no n x m plan: ask for blocks");
    if (!plan_formed_) {
        if (updates_) bcd_updates_restart(updates_.get());
        compute_transport_plan(costs_, alpha(), beta(), plan_buffer(), reg_, n_, m_);
        CUDA_CHECK(cudaDeviceSynchronize());
        plan_formed_ = true;
    }
    return plan_.get();
}

DeviceArray<double> TransportProblem::take_plan() {
    plan();  // refuses online problems
    // The update object keeps its kernel matrix in this buffer: it ends here,
    // and the next BCD run makes another on the new buffer.
    updates_.reset();
    plan_formed_ = false;
    return std::move(plan_);
}

double TransportProblem::full_error() {
    if (error_ >= 0.0) return error_;
    // The plan's sums at the current dual, by the SPLR evaluation (which
    // stores no plan entries), against the weights.
    const cudaStream_t stream = cudaStreamPerThread;
    const size_t total = static_cast<size_t>(n_) + static_cast<size_t>(m_);
    const DeviceArray<double> sums(total), gradient(total - 1 > 0 ? total - 1 : 1);
    double objective = 0.0, gnorm = 0.0;
    if (online_) {
        compute_plan_apply_online(clouds_, alpha(), beta(), reg_, ones_.get(), 1, sums.get(), stream);
        compute_plan_apply_online(clouds_.swapped(), beta(), alpha(), reg_, ones_.get(), 1, sums.get() + n_, stream);
    } else {
        launch_T_objfn_grad(dual_.get(), costs_, ab_.get(), reg_, n_, m_, /*store_T=*/false, /*with_gnorm=*/false,
                        gradient.get(), objective, gnorm, sums.get(), nullptr, partials_.get(), stream);
    }
    const double* target = ab_.get();
    if (!marginals_.balanced()) {
        compute_relaxed_targets(ab_.get(), relax_offset_.get(), alpha(), marginals_.lambda_a, targets_.get(), n_,
                                stream);
        compute_relaxed_targets(ab_.get() + n_, relax_offset_.get() + n_, beta(), marginals_.lambda_b,
                                targets_.get() + n_, m_, stream);
        target = targets_.get();
    }
    compute_axpy_cuda(target, sums.get(), -1.0, sums.get(), static_cast<int>(total), stream);
    error_ = compute_l2_norm_cuda(sums.get(), partials_.get(), n_, stream) +
             compute_l2_norm_cuda(sums.get() + n_, partials_.get(), m_, stream);
    return error_;
}

size_t TransportProblem::online_device_bytes(int n, int m, int d, bool relaxed) {
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc;
    size_t doubles = 2 * total * static_cast<size_t>(d);  // the points and their transposes
    doubles += 6 * total + 2 * N + Mc + 2 * std::max(N, Mc) + N;  // weights, logs, duals, iterates, ones, scratch
    if (relaxed) doubles += 2 * total;                            // the offsets and targets
    return doubles * sizeof(double);
}

size_t TransportProblem::device_bytes(int n, int m, bool inputs_on_device, bool relaxed) {
    inputs_on_device = inputs_on_device || kHostPointersAreDevicePointers;
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc;
    size_t doubles = N * Mc;                                  // the plan / kernel matrix
    doubles += 6 * total + 2 * N + Mc + std::max(N, Mc);      // weights, logs, duals, previous iterate, marginal
    doubles += N + 2 * Mc;                                    // the cost shift's minima and column ranges
    if (!inputs_on_device) doubles += N * Mc;                 // the staged M
    if (relaxed) doubles += 2 * total;                        // the offsets and targets
    return doubles * sizeof(double) + bcd_updates_device_bytes(n, m);
}

}  // namespace velmora
