// A transport problem checked and staged once, that the solvers continue on.
//
// It holds the costs on the device (shifted by their row and column minima
// when those are large against reg, core/cost_shift.h), the weights and their
// logarithms, the current dual (in the shifted units) and one n x m buffer
// that serves in turn as the host BCD updates' kernel matrix, as SPLR's store
// of plan entries and as the plan. Runs start from the current dual and leave
// their iterate there; they allocate nothing the problem keeps, and release
// nothing it holds.
//
// The costs and the marginal constraints are properties of the problem, not
// of a solver: the costs are a dense M read from memory, or computed from two
// point clouds in every pass (online: no n x m buffer at all); the solvers
// reach M only through costs() or the clouds.
//
// The caller has checked the numbers (python/frontend_common.h) and restricted
// the problem to the support of the weights: every entry of a and b is
// positive here.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>

#include "core/cost_shift.h"
#include "core/device_memory.h"
#include "platform/platform.h"
#include "online_cost_kernel.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr.h"
#include "solvers.h"

namespace velmora {

// Where the costs come from: a dense n x m matrix, row-major.
struct DenseCosts {
    const double* M = nullptr;
    bool on_device = false;  // device memory (any host memory on host and emulated)
    // max |M_ij| over the allowed pairs, when the caller's checks measured
    // it (NaN: not known); spares the cost shift its passes over M.
    double largest = NAN;
};

// Costs computed from two point clouds, host memory, row-major float64: X
// n x d, Y m x d, c_ij = scale * ||x_i - y_j||^2 (kSqEuclidean) or
// scale * ||x_i - y_j|| (kEuclidean). Not shifted: the caller keeps
// scale * diameter / reg resolvable.
struct PointCloudCosts {
    const double* X = nullptr;
    const double* Y = nullptr;
    int d = 0;
    int metric = kSqEuclidean;
    double scale = 1.0;
};

// What the plan's marginals are held to. An infinite lambda holds that side
// exactly to its weights (both infinite: the balanced problem); a finite one
// relaxes it: the primal objective gains lambda_a * KL(P 1 | a) (or
// lambda_b * KL(P^T 1 | b)), the generalised KL sum p log(p/q) - p + q, its
// entropy term being reg * KL(P | a b^T) as for balanced problems. In the
// potentials f = alpha - reg log a (g = beta - reg log b) the optimality
// conditions of a relaxed side are P 1 = a exp(-f / lambda_a), and its exact
// dual update is the balanced one damped: f = lambda / (lambda + reg) * f_balanced.
// A relaxed problem has no shift invariance: its dual is unique.
struct Marginals {
    double lambda_a = INFINITY;
    double lambda_b = INFINITY;
    bool balanced() const { return std::isinf(lambda_a) && std::isinf(lambda_b); }
};

struct ProblemInfo {
    int niter_bcd = 0;   // iterations of every BCD run so far
    int niter_splr = 0;  // and of every SPLR run
    bool ran = false;    // whether `stop` says anything yet
    StopReason stop = StopReason::kMaxIter;  // why the last run ended
    double gnorm = NAN;  // SPLR's gradient norm (reduced when balanced) at the end of its last run
    SplrRunInfo splr;    // the last SPLR run's own report
};

class TransportProblem {
public:
    // a and b in host memory (n and m positive weights); the costs as `costs`
    // says. Copies M to the device once when it is not there already, and
    // refuses costs the shift cannot resolve (std::runtime_error).
    TransportProblem(DenseCosts costs, const double* a, const double* b, double reg, int n, int m,
                     Marginals marginals = {});
    // Online costs: the points are copied to the device with their
    // transposes (no cost shift: the offsets of relaxed marginals are
    // reg log(a, b) alone).
    TransportProblem(PointCloudCosts costs, const double* a, const double* b, double reg, int n, int m,
                     Marginals marginals = {});
    ~TransportProblem();
    TransportProblem(const TransportProblem&) = delete;
    TransportProblem& operator=(const TransportProblem&) = delete;

    // Up to max_iter iterations of a solver from the current dual. A full_tol
    // (negative or NaN: none) ends the run too, as converged, once the full
    // marginal error ||P 1 - a|| + ||P^T 1 - b|| falls below it: BCD reads
    // the row part from the marginal of its next alpha update and takes the
    // columns as exact (a beta update makes them so, to its rounding); SPLR
    // reads both from the sums of its last evaluation.
    void run_bcd(int max_iter, double tol, double full_tol = -1.0);
    void run_splr(int max_iter, double tol, const SplrRunOptions& options, double full_tol = -1.0);
    // Whether relaxed SPLR runs take the exact step along the mass direction
    // at each accepted iterate (SPLRSolver::mass_step; on by default).
    void set_splr_mass_step(bool on) { splr_mass_step_ = on; }

    // The dual (alpha, beta), n + m entries in the units of M, from or into
    // device memory (on_device) or host memory.
    void set_dual(const double* x, bool on_device);
    void dual(double* out, bool on_device) const;
    // The plan at the current dual, n x m in device memory, valid until the
    // next run; formed when asked for the first time after a run. Online
    // problems have none (std::logic_error): they give blocks and products.
    const double* plan();
    bool online() const { return online_; }
    // Online problems (std::logic_error otherwise), device memory, at the
    // current dual: the block [i0, i1) x [j0, j1) of P, row-major; P V (V
    // m x k, out n x k) or, transposed, P^T V (V n x k, out m x k); and
    // <P, C>, its rows' sums added in row order.
    void plan_block(int i0, int i1, int j0, int j1, double* out);
    void plan_apply(bool transpose, const double* V, int k, double* out);
    double plan_cost();
    // The plan at the current dual in the buffer it was formed in, handed
    // over to the caller (no copy, no second n x m buffer): later runs and
    // plans of the problem take a new one.
    DeviceArray<double> take_plan();
    // ||P 1 - a||_2 + ||P^T 1 - b||_2 at the current dual (a relaxed side's
    // sums against its target a exp(-f / lambda_a), b exp(-g / lambda_b)):
    // what the last run computed, else one pass over the costs.
    double full_error();

    const ProblemInfo& info() const { return info_; }
    const Marginals& marginals() const { return marginals_; }
    // c = reg log(a, b) minus the cost shift's offsets (n + m, device
    // memory), for relaxed problems only (null when balanced): in the
    // solvers' shifted units f = alpha - c_a and g = beta - c_b, so a relaxed
    // side's target marginal is a exp((c_a - alpha) / lambda_a)
    // (compute_relaxed_targets) and its update the damped one
    // (compute_damped_update).
    const double* relaxation_offsets() const { return relax_offset_.get(); }
    int n() const { return n_; }
    int m() const { return m_; }
    const double* costs() const { return costs_; }

    // Device bytes a problem holds (host memory on host and emulated), about,
    // besides a shifted copy of M (sinkhorn_cost_shift_bytes) and what a run
    // allocates for itself (sinkhorn_splr_device_bytes for an SPLR run).
    static size_t device_bytes(int n, int m, bool inputs_on_device, bool relaxed = false);
    // The same for online costs in d dimensions: O((n + m)(d + 1)).
    static size_t online_device_bytes(int n, int m, int d, bool relaxed = false);

private:
    struct UpdatesDeleter {
        void operator()(BcdUpdates* u) const { bcd_updates_end(u); }
    };
    double* alpha() const { return dual_.get(); }
    double* beta() const { return dual_.get() + n_; }
    void changed();  // the dual moved: the plan and the error are stale
    void require_online(const char* what) const;
    // The dual, its previous iterate and the marginal's scratch, zeroed.
    void allocate_iterates(cudaStream_t stream);
    double* plan_buffer();  // plan_, allocated again after take_plan()

    int n_, m_;
    double reg_;
    Marginals marginals_;
    DeviceArray<double> staged_M_, ab_, log_ab_, dual_, dual_out_, plan_;
    DeviceArray<double> alpha_prev_, beta_prev_, row_marginal_, alpha_next_;
    // Relaxed problems only: the offsets c and the targets' scratch (n + m each).
    DeviceArray<double> relax_offset_, targets_;
    MappedHostArray partials_;
    std::unique_ptr<CostShift> shift_;  // null for online costs
    bool online_ = false;
    PointClouds clouds_;  // online costs: into points_
    DeviceArray<double> points_, ones_;
    const double* costs_ = nullptr;
    // The host BCD updates' state, whose kernel matrix lives in plan_; ended
    // whenever something else writes there.
    std::unique_ptr<BcdUpdates, UpdatesDeleter> updates_;
    bool started_ = false;      // the dual was set or a run moved it
    bool plan_formed_ = false;  // plan_ holds the plan at the current dual
    bool from_splr_ = false;    // the current dual is an SPLR iterate (beta_{m-1} = 0)
    double error_ = -1.0;       // the full error of the current dual; negative: not known
    bool splr_mass_step_ = true;
    ProblemInfo info_;
};

}  // namespace velmora
