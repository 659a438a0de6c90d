// Cross-check of the SPLR launchers on costs computed from point clouds
// (splr_online_kernel.h): the host build against the emulated build, and
// both against a reference written here (the cost as every build forms it,
// plan entries with the C library's exp, sums in long double, the pattern by
// a stable sort: equal values by smaller index).
//
// Expected agreement (xcheck_support.h): the trial iterate to the bit (one
// shared fma); plan entries in the pattern to the bit on emulated (its exp is
// the C library's), to kExpUlps on host (further on its baseline loops,
// whose costs round differently); flat positions and CSR index arrays
// exactly, ties at the selection boundary included; sums, objective,
// gradient, norm and derivative to kSumTol relative to the magnitudes of
// their terms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "xcheck_support.h"

namespace xcheck {
namespace {

constexpr int kSqEuclidean = 0, kEuclidean = 1;
// The relaxed problems relax the rows and hold the columns (both branches of
// the marginal terms).
constexpr double kLambdaA = 0.8, kLambdaB = kInf;

struct SplrOnlineCase {
    int n, m, d;
    int metric;
    double scale, reg;
    bool relaxed;
};

void PrintTo(const SplrOnlineCase& c, std::ostream* os) {
    *os << c.n << "x" << c.m << " d" << c.d << (c.metric == kEuclidean ? " euclidean" : " sqeuclidean") << " scale "
        << c.scale << " reg " << c.reg << (c.relaxed ? " relaxed" : " balanced");
}

std::string splr_case_name(const ::testing::TestParamInfo<SplrOnlineCase>& info) {
    const SplrOnlineCase& c = info.param;
    return std::to_string(c.n) + "x" + std::to_string(c.m) + "_d" + std::to_string(c.d) +
           (c.metric == kEuclidean ? "_euclidean" : "_sqeuclidean") + (c.relaxed ? "_relaxed" : "_balanced");
}

std::vector<double> transposed(const std::vector<double>& A, int rows, int cols) {
    std::vector<double> T(A.size());
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < cols; ++k) T[(size_t)k * rows + i] = A[(size_t)i * cols + k];
    return T;
}

// Clouds, duals, weights, a search direction and (relaxed) offsets.
struct SplrOnlineProblem {
    SplrOnlineCase c;
    std::vector<double> X, Y, Xt, Yt, gamma, ab, direc, offsets;
    long long total() const { return (long long)c.n + c.m; }
    int mk() const { return c.relaxed ? c.m : c.m - 1; }
    long long Hsize() const { return (long long)c.n + mk(); }
    long long Te() const { return (long long)c.n * mk(); }
    VelmoraPointClouds view() const {
        return VelmoraPointClouds{X.data(), Y.data(), Xt.data(), Yt.data(), c.n, c.m, c.d, c.metric, c.scale};
    }
    const double* offsets_or_null() const { return c.relaxed ? offsets.data() : nullptr; }
};

void finish_problem(SplrOnlineProblem& p, std::uint64_t seed) {
    const SplrOnlineCase& c = p.c;
    p.Xt = transposed(p.X, c.n, c.d);
    p.Yt = transposed(p.Y, c.m, c.d);
    p.ab = uniform((size_t)p.total(), 0.1, 1.0, seed + 3);
    p.direc = uniform((size_t)p.total(), -0.5 * c.reg, 0.5 * c.reg, seed + 4);
    p.offsets = uniform((size_t)p.total(), -0.3, 0.3, seed + 5);
    for (size_t k = 0; k < p.offsets.size(); ++k) p.offsets[k] += p.gamma[k];
    if (!c.relaxed) p.gamma.back() = 0.0;
}

// Points in [-1, 1]^d and (Y shifted) [-0.8, 1.2]^d, duals within 2 reg: the
// entries spread over many binades and are all distinct.
SplrOnlineProblem make_problem(const SplrOnlineCase& c, std::uint64_t seed) {
    SplrOnlineProblem p{c,
                        uniform((size_t)c.n * c.d, -1.0, 1.0, seed),
                        uniform((size_t)c.m * c.d, -0.8, 1.2, seed + 1),
                        {},
                        {},
                        uniform((size_t)c.n + c.m, -2.0 * c.reg, 2.0 * c.reg, seed + 2),
                        {},
                        {},
                        {}};
    finish_problem(p, seed);
    return p;
}

// The cost as every build forms it (common/point_cost.h).
double cost_of(const SplrOnlineProblem& p, long long i, long long j) {
    double sq = 0.0;
    for (int k = 0; k < p.c.d; ++k) {
        const double t = p.X[(size_t)i * p.c.d + k] - p.Y[(size_t)j * p.c.d + k];
        sq = std::fma(t, t, sq);
    }
    return p.c.scale * (p.c.metric == kEuclidean ? std::sqrt(sq) : sq);
}

double entry_of(const SplrOnlineProblem& p, const std::vector<double>& gamma, long long i, long long j) {
    return std::exp(((gamma[i] + gamma[p.c.n + j]) - cost_of(p, i, j)) / p.c.reg);
}

// Everything one evaluation gives, in long double, with the scales of the
// builds' rounding.
struct EvalReference {
    std::vector<double> plan;  // n * m
    std::vector<double> rowsums, colsums, targets, grad, grad_scale, curvature;
    double objfn, obj_scale, gnorm, gnorm_scale, dg, dg_scale;
};

EvalReference reference_eval(const SplrOnlineProblem& p, const std::vector<double>& gamma) {
    const int n = p.c.n, m = p.c.m;
    const double reg = p.c.reg;
    EvalReference r;
    r.plan.resize((size_t)n * m);
    std::vector<long double> rows(n, 0), cols(m, 0);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < m; ++j) {
            const double t = entry_of(p, gamma, i, j);
            r.plan[i * m + j] = t;
            rows[i] += t;
            cols[j] += t;
        }
    r.rowsums.assign(rows.begin(), rows.end());
    r.colsums.assign(cols.begin(), cols.end());
    long double mass = 0, linear = 0, obj_abs = 0, gsq = 0, scale_sq = 0, dg = 0, dg_scale = 0;
    for (int i = 0; i < n; ++i) mass += rows[i];
    const long long free = p.Hsize();
    for (long long k = 0; k < p.total(); ++k) {
        long double t = p.ab[k];
        double curvature = 0.0;
        const double lambda = k < n ? kLambdaA : kLambdaB;
        if (p.c.relaxed && !std::isinf(lambda)) {
            t = p.ab[k] * std::exp(((long double)p.offsets[k] - gamma[k]) / lambda);
            linear += lambda * t;
            obj_abs += lambda * t;
            curvature = (double)(reg * t / lambda);
        } else {
            linear -= (long double)gamma[k] * p.ab[k];
            obj_abs += std::fabs((long double)gamma[k] * p.ab[k]);
        }
        r.targets.push_back((double)t);
        r.curvature.push_back(curvature);
        if (k >= free) continue;
        const long double s = k < n ? rows[k] : cols[k - n];
        const long double g = s - t;
        r.grad.push_back((double)g);
        r.grad_scale.push_back((double)(s + t));
        gsq += g * g;
        scale_sq += (s + t) * (s + t);
        dg += g * p.direc[k];
        dg_scale += (s + t) * std::fabs(p.direc[k]);
    }
    r.objfn = (double)(reg * mass + linear);
    r.obj_scale = (double)(reg * mass + obj_abs);
    r.gnorm = std::sqrt((double)gsq);
    r.gnorm_scale = std::sqrt((double)scale_sq);
    r.dg = (double)dg;
    r.dg_scale = (double)dg_scale;
    return r;
}

// The pattern: the Ks largest entries of the first mk columns (equal values:
// the smaller index i * mk + j first) plus the diagonal, sorted by position,
// and its CSR indices.
struct OnlinePattern {
    std::vector<long long> position;
    std::vector<int> colind, rowptr;
};

OnlinePattern reference_pattern(const SplrOnlineProblem& p, const EvalReference& r, long long Ks) {
    const long long n = p.c.n, m = p.c.m, mk = p.mk(), Hsize = p.Hsize();
    std::vector<long long> order(p.Te());
    std::iota(order.begin(), order.end(), 0LL);
    auto value = [&](long long t) { return r.plan[(t / mk) * m + t % mk]; };
    std::stable_sort(order.begin(), order.end(), [&](long long x, long long y) { return value(x) > value(y); });
    OnlinePattern pat;
    for (long long k = 0; k < Ks; ++k) {
        const long long i = order[k] / mk, j = order[k] % mk;
        pat.position.push_back((n + j) * Hsize + i);
    }
    for (long long d = 0; d < Hsize; ++d) pat.position.push_back(d * (Hsize + 1));
    std::sort(pat.position.begin(), pat.position.end());
    pat.rowptr.assign(Hsize + 1, 0);
    for (const long long q : pat.position) {
        pat.colind.push_back((int)(q % Hsize));
        ++pat.rowptr[q / Hsize + 1];
    }
    for (long long row = 0; row < Hsize; ++row) pat.rowptr[row + 1] += pat.rowptr[row];
    return pat;
}

// How far a build's plan entries may lie from the reference's: `ulps`, or,
// where the build's costs are not the shared expression's bits, `relative`
// times (1 + |log t|) (the cost's rounding grows with the exponent).
struct EntryTolerance {
    std::int64_t ulps;
    double relative;
    bool holds(double got, double want) const {
        if (relative == 0.0) return ulp_distance(got, want) <= ulps;
        return (bool)close(got, want, std::fabs(want) * (1.0 + std::fabs(std::log(std::fabs(want) + 1e-300))),
                           relative);
    }
};

// The host's baseline loops (VELMORA_HOST_ISA=baseline, for CPUs without
// FMA) round t * t before adding it (common/point_cost.h): their costs, and
// so their entries, differ from the shared expression's in the last bits.
EntryTolerance host_entry_tolerance() {
    const char* isa = std::getenv("VELMORA_HOST_ISA");
    if (isa != nullptr && std::string(isa) == "baseline") return {0, 1e-13};
    return {kExpUlps, 0.0};
}

// Values at the pattern's positions: the diagonal (sums + shift, and the
// relaxed sides' curvature) to kSumTol, plan entries to `tol`.
::testing::AssertionResult pattern_values_match(const std::vector<double>& val, const OnlinePattern& pat,
                                                const SplrOnlineProblem& p, const EvalReference& r, double shift,
                                                const EntryTolerance& tol) {
    const long long n = p.c.n, m = p.c.m, Hsize = p.Hsize();
    for (size_t k = 0; k < pat.position.size(); ++k) {
        const long long row = pat.position[k] / Hsize, col = pat.position[k] % Hsize;
        if (row == col) {
            const double sum = row < n ? r.rowsums[row] : r.colsums[row - n];
            const double expected = sum + shift + r.curvature[row];
            auto res = close(val[k], expected, expected);
            if (!res) return res << " (diagonal " << row << ")";
        } else {
            const double t = r.plan[col * m + (row - n)];
            if (!tol.holds(val[k], t))
                return ::testing::AssertionFailure() << std::setprecision(17) << "entry " << k << " at (" << row << ", "
                                                     << col << "): " << val[k] << " vs " << t << " ("
                                                     << ulp_distance(val[k], t) << " ulp)";
        }
    }
    return ::testing::AssertionSuccess();
}

// Poisoned Hessian outputs with guard entries past the end.
constexpr int kGuard = 2;
struct OnlineHessian {
    std::vector<double> val;
    std::vector<long long> Hflatind;
    std::vector<int> colind, rowptr;
    long long nnz, Hsize;
    OnlineHessian(long long nnz_, long long Hsize_)
        : val(nnz_ + kGuard, kNaN),
          Hflatind(nnz_ + kGuard, -77),
          colind(nnz_ + kGuard, -5),
          rowptr(Hsize_ + 1 + kGuard, -5),
          nnz(nnz_),
          Hsize(Hsize_) {}
    std::vector<double> values() const { return {val.begin(), val.begin() + nnz}; }
    std::vector<long long> positions() const { return {Hflatind.begin(), Hflatind.begin() + nnz}; }
    std::vector<int> columns() const { return {colind.begin(), colind.begin() + nnz}; }
    std::vector<int> rows() const { return {rowptr.begin(), rowptr.begin() + Hsize + 1}; }
    bool guards_intact() const {
        for (int g = 0; g < kGuard; ++g)
            if (!std::isnan(val[nnz + g]) || Hflatind[nnz + g] != -77 || colind[nnz + g] != -5 ||
                rowptr[Hsize + 1 + g] != -5)
                return false;
        return true;
    }
};

class SplrOnlineCrossCheck : public CrossCheck, public ::testing::WithParamInterface<SplrOnlineCase> {
protected:
    const VelmoraLauncherTable* tables_[2] = {nullptr, nullptr};
    void SetUp() override {
        CrossCheck::SetUp();
        tables_[0] = host_;
        tables_[1] = emu_;
    }

    // One evaluation through a build's table.
    struct Eval {
        std::vector<double> scratch, grad, targets;
        double objfn = kNaN, gnorm = kNaN;
    };
    Eval evaluate(const VelmoraLauncherTable* t, const SplrOnlineProblem& p, const std::vector<double>& gamma,
                  bool with_gnorm) {
        Eval e;
        e.scratch.assign(p.total() + kGuard, 7.25);
        e.grad.assign(p.total(), kNaN);
        e.targets.assign(p.total(), kNaN);
        Partials partials(t, 4096);
        const VelmoraPointClouds pc = p.view();
        t->T_objfn_grad_online(gamma.data(), &pc, p.ab.data(), p.c.reg, with_gnorm, e.grad.data(), e.objfn, e.gnorm,
                               e.scratch.data(), partials.get(), t->per_thread_stream, p.offsets_or_null(), kLambdaA,
                               kLambdaB, e.targets.data());
        EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad_online_for"));
        return e;
    }
};

// Sums, targets, objective, gradient and norm at one iterate; without
// with_gnorm the norm is left alone; nothing written past the n + m sums.
TEST_P(SplrOnlineCrossCheck, EvaluationAgrees) {
    const SplrOnlineCase c = GetParam();
    const SplrOnlineProblem p = make_problem(c, 3100 + c.n * 7 + c.m * 3 + c.d);
    const EvalReference r = reference_eval(p, p.gamma);
    const long long free = p.Hsize();
    Eval e[2];
    for (int k = 0; k < 2; ++k) {
        const VelmoraLauncherTable* t = tables_[k];
        SCOPED_TRACE(t->target);
        const Eval quiet = evaluate(t, p, p.gamma, false);
        EXPECT_TRUE(std::isnan(quiet.gnorm)) << "the norm written without with_gnorm";
        e[k] = evaluate(t, p, p.gamma, true);
        EXPECT_TRUE(same_values(quiet.grad, e[k].grad)) << "with_gnorm changed the gradient";
        EXPECT_TRUE(close(e[k].objfn, r.objfn, r.obj_scale)) << "objective";
        EXPECT_TRUE(close(e[k].gnorm, r.gnorm, r.gnorm_scale)) << "gradient norm";
        for (int i = 0; i < c.n; ++i) EXPECT_TRUE(close(e[k].scratch[i], r.rowsums[i], r.rowsums[i])) << "row " << i;
        for (int j = 0; j < c.m; ++j)
            EXPECT_TRUE(close(e[k].scratch[c.n + j], r.colsums[j], r.colsums[j])) << "column " << j;
        for (long long q = 0; q < free; ++q)
            EXPECT_TRUE(close(e[k].grad[q], r.grad[q], r.grad_scale[q])) << "gradient " << q;
        if (c.relaxed)
            for (long long q = 0; q < p.total(); ++q)
                EXPECT_TRUE(close(e[k].targets[q], r.targets[q], r.targets[q])) << "target " << q;
        for (int g = 0; g < kGuard; ++g) EXPECT_EQ(e[k].scratch[p.total() + g], 7.25) << "written past the sums";
    }
    EXPECT_TRUE(close(e[0].objfn, e[1].objfn, r.obj_scale)) << "objective, host vs emulated";
    EXPECT_TRUE(close(e[0].gnorm, e[1].gnorm, r.gnorm_scale)) << "norm, host vs emulated";
    for (long long q = 0; q < free; ++q)
        EXPECT_TRUE(close(e[0].grad[q], e[1].grad[q], r.grad_scale[q])) << "gradient " << q << ", host vs emulated";
    for (long long q = 0; q < p.total(); ++q)
        EXPECT_TRUE(close(e[0].scratch[q], e[1].scratch[q], e[0].scratch[q])) << "sum " << q << ", host vs emulated";
}

// The trial gamma_prev + step * direc (a balanced problem's last entry 0),
// evaluated there, with dg = grad . direc and the norm over the free entries.
TEST_P(SplrOnlineCrossCheck, LineSearchTrialAgrees) {
    const SplrOnlineCase c = GetParam();
    const SplrOnlineProblem p = make_problem(c, 3300 + c.n * 7 + c.m * 3 + c.d);
    const double step = 0.625;
    const long long free = p.Hsize();
    std::vector<double> trial(p.total(), 0.0);
    for (long long k = 0; k < free; ++k) trial[k] = std::fma(p.direc[k], step, p.gamma[k]);
    const EvalReference r = reference_eval(p, trial);
    std::vector<double> grad[2], scratch[2];
    double objfn[2], dg[2], gnorm[2];
    for (int k = 0; k < 2; ++k) {
        const VelmoraLauncherTable* t = tables_[k];
        SCOPED_TRACE(t->target);
        Partials partials(t, 4096);
        std::vector<double> gamma(p.total(), kNaN), targets(p.total(), kNaN);
        grad[k].assign(p.total(), kNaN);
        scratch[k].assign(p.total(), kNaN);
        objfn[k] = dg[k] = gnorm[k] = kNaN;
        const VelmoraPointClouds pc = p.view();
        t->line_search_online(p.gamma.data(), p.direc.data(), step, &pc, p.ab.data(), c.reg, gamma.data(),
                              grad[k].data(), objfn[k], dg[k], gnorm[k], scratch[k].data(), partials.get(),
                              t->per_thread_stream, p.offsets_or_null(), kLambdaA, kLambdaB, targets.data());
        EXPECT_TRUE(no_error_after(t, "launch_line_search_online_with_gnorm_for"));
        EXPECT_TRUE(same_values(gamma, trial)) << "trial iterate";
        EXPECT_TRUE(close(objfn[k], r.objfn, r.obj_scale)) << "objective";
        EXPECT_TRUE(close(dg[k], r.dg, r.dg_scale)) << "directional derivative";
        EXPECT_TRUE(close(gnorm[k], r.gnorm, r.gnorm_scale)) << "gradient norm";
        for (long long q = 0; q < free; ++q)
            EXPECT_TRUE(close(grad[k][q], r.grad[q], r.grad_scale[q])) << "gradient " << q;
        for (int i = 0; i < c.n; ++i) EXPECT_TRUE(close(scratch[k][i], r.rowsums[i], r.rowsums[i])) << "row " << i;
        for (int j = 0; j < c.m; ++j)
            EXPECT_TRUE(close(scratch[k][c.n + j], r.colsums[j], r.colsums[j])) << "column " << j;
    }
    EXPECT_TRUE(close(objfn[0], objfn[1], r.obj_scale)) << "objective, host vs emulated";
    EXPECT_TRUE(close(dg[0], dg[1], r.dg_scale)) << "derivative, host vs emulated";
    EXPECT_TRUE(close(gnorm[0], gnorm[1], r.gnorm_scale)) << "norm, host vs emulated";
    for (long long q = 0; q < free; ++q)
        EXPECT_TRUE(close(grad[0][q], grad[1][q], r.grad_scale[q])) << "gradient " << q << ", host vs emulated";
}

// A new pattern, its refresh at the same iterate (the same bits) and at a
// second iterate, for K from one entry to more than all of them.
void check_sparse_hessian(const VelmoraLauncherTable* const (&tables)[2], const SplrOnlineProblem& p,
                          const std::vector<double>& gamma2, const std::vector<int>& Ks_requested) {
    const EvalReference r1 = reference_eval(p, p.gamma), r2 = reference_eval(p, gamma2);
    const long long Hsize = p.Hsize(), Te = p.Te();
    const VelmoraPointClouds pc = p.view();
    for (const int K : Ks_requested)
        for (const double shift : {0.0, 0.375}) {
            SCOPED_TRACE("K = " + std::to_string(K) + ", shift = " + std::to_string(shift));
            const long long Ks = std::min(std::max((long long)K, 1LL), Te), nnz = Ks + Hsize;
            const OnlinePattern pat = reference_pattern(p, r1, Ks);
            std::vector<double> built[2];
            for (int k = 0; k < 2; ++k) {
                const VelmoraLauncherTable* t = tables[k];
                SCOPED_TRACE(t->target);
                const EntryTolerance tol = k == 0 ? host_entry_tolerance() : EntryTolerance{0, 0.0};
                Partials partials(t, 4096);
                std::vector<double> grad(p.total()), targets(p.total(), kNaN), scratch(p.total(), kNaN);
                double objfn = 0, gnorm = 0;
                auto evaluate = [&](const std::vector<double>& gamma) {
                    t->T_objfn_grad_online(gamma.data(), &pc, p.ab.data(), p.c.reg, false, grad.data(), objfn, gnorm,
                                           scratch.data(), partials.get(), t->per_thread_stream, p.offsets_or_null(),
                                           kLambdaA, kLambdaB, targets.data());
                    EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad_online_for"));
                };
                auto sphess = [&](OnlineHessian& h, const std::vector<double>& gamma, bool reuse) {
                    t->sphess_online(gamma.data(), &pc, scratch.data(), p.c.reg, shift, K, h.val.data(),
                                     h.Hflatind.data(), h.colind.data(), h.rowptr.data(), reuse, t->per_thread_stream,
                                     p.offsets_or_null(), kLambdaA, kLambdaB, targets.data());
                    EXPECT_TRUE(no_error_after(t, "launch_sphess_online_for"));
                    ASSERT_EQ(t->stream_synchronize(t->per_thread_stream), 0);
                };
                OnlineHessian h(nnz, Hsize);
                evaluate(p.gamma);
                sphess(h, p.gamma, false);
                EXPECT_EQ(h.positions(), pat.position) << "selected pattern";
                EXPECT_EQ(h.columns(), pat.colind);
                EXPECT_EQ(h.rows(), pat.rowptr);
                built[k] = h.values();
                EXPECT_TRUE(pattern_values_match(built[k], pat, p, r1, shift, tol)) << "new pattern";

                std::fill(h.val.begin(), h.val.begin() + nnz, kNaN);
                sphess(h, p.gamma, true);
                EXPECT_TRUE(same_values(h.values(), built[k])) << "refresh at the same iterate";

                evaluate(gamma2);
                std::fill(h.val.begin(), h.val.begin() + nnz, kNaN);
                sphess(h, gamma2, true);
                EXPECT_TRUE(pattern_values_match(h.values(), pat, p, r2, shift, tol)) << "refresh at a new iterate";
                EXPECT_EQ(h.positions(), pat.position) << "a refresh moved the pattern";
                EXPECT_EQ(h.columns(), pat.colind);
                EXPECT_EQ(h.rows(), pat.rowptr);
                EXPECT_TRUE(h.guards_intact()) << "written past the pattern";
            }
            for (long long k = 0; k < nnz; ++k) {
                const long long row = pat.position[k] / Hsize, col = pat.position[k] % Hsize;
                if (row == col)
                    EXPECT_TRUE(close(built[0][k], built[1][k], std::fabs(built[0][k]))) << "diagonal " << row;
                else
                    EXPECT_TRUE(host_entry_tolerance().holds(built[0][k], built[1][k]))
                        << std::setprecision(17) << "entry " << k << ": " << built[0][k] << " vs " << built[1][k];
            }
        }
}

TEST_P(SplrOnlineCrossCheck, SparseHessianBuildAndRefresh) {
    const SplrOnlineCase c = GetParam();
    const SplrOnlineProblem p = make_problem(c, 3500 + c.n * 7 + c.m * 3 + c.d);
    std::vector<double> gamma2 = uniform((size_t)p.total(), -0.25 * c.reg, 0.25 * c.reg, 3600 + c.n);
    for (size_t k = 0; k < gamma2.size(); ++k) gamma2[k] += p.gamma[k];
    const int te = (int)p.Te();
    check_sparse_hessian(tables_, p, gamma2, {-3, 1, std::max(2, te / 3), te + 3});
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SplrOnlineCrossCheck,
    ::testing::Values(SplrOnlineCase{1, 1, 1, kSqEuclidean, 1.0, 0.37, false},
                      SplrOnlineCase{1, 1, 1, kSqEuclidean, 1.0, 0.37, true},
                      // one row against many columns, and many rows against one column
                      SplrOnlineCase{1, 300, 3, kSqEuclidean, 1.0, 0.37, false},
                      SplrOnlineCase{1, 300, 3, kEuclidean, 1.0, 0.37, true},
                      SplrOnlineCase{300, 1, 2, kSqEuclidean, 1.0, 0.37, false},
                      SplrOnlineCase{300, 1, 2, kEuclidean, 0.5, 0.37, true},
                      SplrOnlineCase{37, 53, 3, kSqEuclidean, 0.5, 0.37, false},
                      SplrOnlineCase{37, 53, 3, kSqEuclidean, 0.5, 0.37, true},
                      SplrOnlineCase{19, 70, 17, kEuclidean, 0.2, 0.3, false},
                      // few rows, many columns (rows split into chunks) and the reverse
                      // (columns split)
                      SplrOnlineCase{5, 3000, 2, kEuclidean, 1.0, 0.3, false},
                      SplrOnlineCase{5, 3000, 2, kSqEuclidean, 1.0, 0.3, true},
                      SplrOnlineCase{3000, 4, 2, kSqEuclidean, 1.0, 0.3, false},
                      SplrOnlineCase{3000, 4, 2, kEuclidean, 1.0, 0.3, true}),
    splr_case_name);

// Patterns whose boundary the first histogram does not resolve: a flat plan
// (reg far above the costs: every entry within a few binades, so the bin of
// the K-th largest must be narrowed on the next bits) and plans of repeated
// values (all rows the same point, the columns two points, zero duals: two
// values, each thousands of times, so the K-th largest sits inside a run of
// equal entries that no narrowing splits and the smaller indices must win).
struct TieCase {
    int n, m, d;
    double reg;
    bool repeated, relaxed;
};

void PrintTo(const TieCase& c, std::ostream* os) {
    *os << c.n << "x" << c.m << " d" << c.d << " reg " << c.reg << (c.repeated ? " repeated" : " flat")
        << (c.relaxed ? " relaxed" : " balanced");
}

class SplrOnlinePatternCrossCheck : public CrossCheck, public ::testing::WithParamInterface<TieCase> {};

TEST_P(SplrOnlinePatternCrossCheck, TiesGoToTheSmallerIndex) {
    const TieCase tc = GetParam();
    const SplrOnlineCase c{tc.n, tc.m, tc.d, kSqEuclidean, 1.0, tc.reg, tc.relaxed};
    const std::uint64_t seed = 3900 + tc.n + tc.m + tc.repeated;
    SplrOnlineProblem p{c,
                        uniform((size_t)c.n * c.d, -1.0, 1.0, seed),
                        uniform((size_t)c.m * c.d, -0.8, 1.2, seed + 1),
                        {},
                        {},
                        std::vector<double>((size_t)c.n + c.m, 0.0),
                        {},
                        {},
                        {}};
    if (tc.repeated) {
        for (int i = 0; i < c.n; ++i)
            for (int k = 0; k < c.d; ++k) p.X[(size_t)i * c.d + k] = p.X[k];
        for (int j = 0; j < c.m; ++j)
            for (int k = 0; k < c.d; ++k) p.Y[(size_t)j * c.d + k] = p.Y[(size_t)(j % 2) * c.d + k];
    }
    finish_problem(p, seed);
    const EvalReference r = reference_eval(p, p.gamma);
    if (tc.repeated) {
        // The case is what it says: two values, each thousands of times.
        std::vector<double> kept;
        for (long long t = 0; t < p.Te(); ++t) kept.push_back(r.plan[(t / p.mk()) * c.m + t % p.mk()]);
        std::sort(kept.begin(), kept.end());
        ASSERT_EQ(std::unique(kept.begin(), kept.end()) - kept.begin(), 2);
    }
    std::vector<double> gamma2 = uniform((size_t)p.total(), -0.25 * c.reg, 0.25 * c.reg, seed + 9);
    const int te = (int)p.Te();
    const VelmoraLauncherTable* const tables[2] = {host_, emu_};
    check_sparse_hessian(tables, p, gamma2, {1, 5, te / 3, te / 2 + 7, te - 1});
}

INSTANTIATE_TEST_SUITE_P(Patterns, SplrOnlinePatternCrossCheck,
                         ::testing::Values(TieCase{64, 64, 2, 100.0, false, false}, TieCase{64, 64, 2, 100.0, false, true},
                                           TieCase{64, 80, 2, 0.5, true, false}, TieCase{64, 80, 2, 0.5, true, true},
                                           TieCase{700, 6, 3, 0.5, true, false}),
                         [](const ::testing::TestParamInfo<TieCase>& info) {
                             const TieCase& c = info.param;
                             return std::to_string(c.n) + "x" + std::to_string(c.m) +
                                    (c.repeated ? "_repeated" : "_flat") + (c.relaxed ? "_relaxed" : "_balanced");
                         });

}  // namespace
}  // namespace xcheck
