// SPLR launchers on costs computed from point clouds against the dense
// launchers of the same target on the matrix of the same costs (formed here
// with common/point_cost.h, or as the host's baseline loops form them where
// those run, so that both see the same cost bits): the evaluation, the
// line-search trial, a new sparse Hessian pattern and its value refresh. The plan entries are the same expression on the same bits,
// so the pattern must be the same set, with the same values; the host's sums
// follow the dense pass's order, so there everything agrees to the bit. The
// pattern is also checked against a selection written here, and the whole
// run is repeated on one thread and on several.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/point_cost.h"
#include "line_search_kernel.h"
#include "platform/algorithms/topk.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"
#include "splr_online_kernel.h"

#ifdef VELMORA_TARGET_HOST
#include "host/vec_math.h"
#endif

namespace {

// Whether the launchers form costs as the host's baseline loops do (no
// hardware fma: t * t rounded before it is added, see common/point_cost.h).
bool unfused_costs() {
#ifdef VELMORA_TARGET_HOST
    return velmora::host::isa() == velmora::host::Isa::kBaseline;
#else
    return false;
#endif
}

template <typename T>
class DeviceArray {
public:
    explicit DeviceArray(size_t count) : count_(count) {
        CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&ptr_), std::max<size_t>(count, 1) * sizeof(T)));
    }
    explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) {
        CUDA_CHECK(cudaMemcpy(ptr_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
    }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    ~DeviceArray() { cudaFree(ptr_); }
    std::vector<T> download(size_t count) const {
        std::vector<T> host(count);
        CUDA_CHECK(cudaMemcpy(host.data(), ptr_, count * sizeof(T), cudaMemcpyDeviceToHost));
        return host;
    }
    std::vector<T> download() const { return download(count_); }
    T* get() const { return ptr_; }

private:
    T* ptr_ = nullptr;
    size_t count_;
};

// Page-locked mapped partials, long enough for the relaxed balance slots.
class MappedPartials {
public:
    MappedPartials() {
        const size_t doubles = kSplrBalanceOffset + kSplrBalanceSlots;
        CUDA_CHECK(cudaHostAlloc(reinterpret_cast<void**>(&ptr_), doubles * sizeof(double), cudaHostAllocMapped));
    }
    ~MappedPartials() { cudaFreeHost(ptr_); }
    double* get() const { return ptr_; }

private:
    double* ptr_ = nullptr;
};

// How the points and the iterate are drawn.
enum class Kind {
    kSpread,     // points in the unit cube, plan entries over a few orders
    kTies,       // each point of Y five times, with equal potentials: equal entries in groups of five
    kUnderflow,  // costs large against reg: most entries are exactly 0
    kFlat,       // reg large: nearly all entries within one histogram bin, distinct
    kStrided,    // every 64th row's entries far above the others': a strided sample overestimates the boundary
};

constexpr double kBalanced = -1.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    int n, m, d;
    int metric;
    double scale, reg;
    int K;
    Kind kind;
    double lambda_a = kBalanced, lambda_b = kBalanced;
    bool relaxed() const { return lambda_a != kBalanced; }
};

struct Problem {
    Case c;
    std::vector<double> X, Y, Xt, Yt, M, gamma, ab, offsets, direc;
};

Problem make_problem(const Case& c) {
    std::mt19937_64 rng(std::hash<std::string>{}(c.name));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int n = c.n, m = c.m, d = c.d;
    Problem p{c, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    p.X.resize(static_cast<size_t>(n) * d);
    for (double& x : p.X) x = unit(rng);
    p.Y.resize(static_cast<size_t>(m) * d);
    for (double& y : p.Y) y = unit(rng);
    const int group = c.kind == Kind::kTies ? 5 : 1;
    for (int j = 0; j < m; ++j)
        for (int k = 0; k < d; ++k) p.Y[static_cast<size_t>(j) * d + k] = p.Y[static_cast<size_t>(j / group) * d + k];
    p.Xt.resize(p.X.size());
    p.Yt.resize(p.Y.size());
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < d; ++k) p.Xt[static_cast<size_t>(k) * n + i] = p.X[static_cast<size_t>(i) * d + k];
    for (int j = 0; j < m; ++j)
        for (int k = 0; k < d; ++k) p.Yt[static_cast<size_t>(k) * m + j] = p.Y[static_cast<size_t>(j) * d + k];

    // The matrix of the same costs, in the order the online launchers form them.
    p.M.resize(static_cast<size_t>(n) * m);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const double* x = p.X.data() + static_cast<size_t>(i) * d;
            const double* y = p.Y.data() + static_cast<size_t>(j) * d;
            double sq = 0.0;
            for (int k = 0; k < d; ++k) {
                const double t = x[k] - y[k];
                sq = unfused_costs() ? t * t + sq : velmora::squared_distance_step(x[k], y[k], sq);
            }
            p.M[static_cast<size_t>(i) * m + j] = velmora::cost_from_squared_distance(sq, c.metric, c.scale);
        }

    p.gamma.resize(static_cast<size_t>(n) + m);
    // Flat: all entries just below 1; underflow: the costs alone decide.
    for (double& g : p.gamma) {
        const double u = unit(rng);
        g = c.kind == Kind::kFlat ? -0.01 * u : (c.kind == Kind::kUnderflow ? 0.0 : 2.0 * c.reg * (u - 0.5));
    }
    if (c.kind == Kind::kStrided)
        for (int i = 0; i < n; i += 64) p.gamma[i] += 30.0 * c.reg;
    for (int j = 0; j < m; ++j) p.gamma[n + j] = p.gamma[n + j / group];
    if (!c.relaxed()) p.gamma[n + m - 1] = 0.0;
    p.ab.resize(p.gamma.size());
    for (double& w : p.ab) w = 0.2 + unit(rng);
    p.offsets.resize(p.gamma.size());
    for (size_t k = 0; k < p.ab.size(); ++k) p.offsets[k] = c.reg * std::log(p.ab[k]);
    p.direc.resize(p.gamma.size());
    for (double& x : p.direc) x = c.reg * (unit(rng) - 0.5);
    return p;
}

// What one set of launchers gives along the sequence an SPLR iteration runs:
// the evaluation at gamma, a new pattern there, its refresh there, a trial
// step, the refresh at the trial iterate.
struct Outputs {
    std::vector<double> sums, grad, targets, balance;
    double objfn = 0.0, gnorm = 0.0;
    std::vector<double> Tvalues;  // dense only
    std::vector<double> val;
    std::vector<long long> positions;
    std::vector<int> colind, rowptr;
    std::vector<double> val_same;  // refreshed at gamma
    std::vector<double> trial_gamma, trial_sums, trial_grad, trial_targets;
    double trial_objfn = 0.0, trial_dg = 0.0, trial_gnorm = 0.0;
    std::vector<double> val_trial;  // refreshed at the trial iterate
    std::vector<int> colind_after, rowptr_after;
};

constexpr double kShift = 0.125;
constexpr double kStep = 0.3;

Outputs run(const Problem& p, bool online) {
    const Case& c = p.c;
    const int n = c.n, m = c.m;
    const long long total = static_cast<long long>(n) + m;
    DeviceArray<double> X(p.X), Y(p.Y), Xt(p.Xt), Yt(p.Yt), M(p.M), gamma(p.gamma), ab(p.ab), offsets(p.offsets),
        direc(p.direc);
    const PointClouds pc{X.get(), Y.get(), Xt.get(), Yt.get(), n, m, c.d, c.metric, c.scale};
    DeviceArray<double> targets(total), T_scratch(total), grad(total), trial(total);
    std::vector<double> balance(kSplrBalanceSums, -1.0);
    SplrMarginalTerms terms;
    if (c.relaxed()) {
        terms.offsets = offsets.get();
        terms.lambda_a = c.lambda_a;
        terms.lambda_b = c.lambda_b;
        terms.targets = targets.get();
        terms.balance = balance.data();
    }
    const int mk = splr_kept_columns(m, terms);
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = kept_offdiagonal_count_of(c.K, n, mk) + Hsize;
    DeviceArray<double> Tvalues(static_cast<size_t>(n) * mk), val(nnz);
    DeviceArray<long long> Hflatind(nnz);
    DeviceArray<int> colind(nnz), rowptr(Hsize + 1);
    MappedPartials partials;
    const cudaStream_t stream = cudaStreamPerThread;
    Outputs r;

    if (online)
        launch_T_objfn_grad_online_for(gamma.get(), pc, ab.get(), c.reg, true, grad.get(), r.objfn, r.gnorm,
                                       T_scratch.get(), partials.get(), stream, terms);
    else
        launch_T_objfn_grad_for(gamma.get(), M.get(), ab.get(), c.reg, n, m, true, true, grad.get(), r.objfn, r.gnorm,
                                T_scratch.get(), Tvalues.get(), partials.get(), stream, terms);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    r.sums = T_scratch.download();
    r.grad = grad.download(Hsize);
    if (c.relaxed()) {
        r.targets = targets.download();
        r.balance = balance;
    }
    if (!online) r.Tvalues = Tvalues.download();

    auto sphess = [&](const DeviceArray<double>& at, bool reuse) {
        if (online)
            launch_sphess_online_for(at.get(), pc, T_scratch.get(), c.reg, kShift, c.K, val.get(), Hflatind.get(),
                                     colind.get(), rowptr.get(), reuse, stream, terms);
        else
            launch_sphess_for(at.get(), M.get(), T_scratch.get(), Tvalues.get(), c.reg, kShift, n, m, c.K, val.get(),
                              Hflatind.get(), colind.get(), rowptr.get(), reuse, stream, terms);
        CUDA_CHECK(cudaStreamSynchronize(stream));
    };
    sphess(gamma, false);
    r.val = val.download();
    r.positions = Hflatind.download();
    r.colind = colind.download();
    r.rowptr = rowptr.download();
    sphess(gamma, true);
    r.val_same = val.download();

    if (online)
        launch_line_search_online_with_gnorm_for(gamma.get(), direc.get(), kStep, pc, ab.get(), c.reg, trial.get(),
                                                 grad.get(), r.trial_objfn, r.trial_dg, r.trial_gnorm,
                                                 T_scratch.get(), partials.get(), stream, terms);
    else
        launch_line_search_computation_with_gnorm_for(gamma.get(), direc.get(), kStep, M.get(), ab.get(), c.reg, n, m,
                                                      trial.get(), grad.get(), r.trial_objfn, r.trial_dg,
                                                      r.trial_gnorm, T_scratch.get(), Tvalues.get(), partials.get(),
                                                      false, stream, terms);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    r.trial_gamma = trial.download();
    r.trial_sums = T_scratch.download();
    r.trial_grad = grad.download(Hsize);
    if (c.relaxed()) r.trial_targets = targets.download();
    sphess(trial, true);
    r.val_trial = val.download();
    r.colind_after = colind.download();
    r.rowptr_after = rowptr.download();
    return r;
}

// Exact on the host, whose online passes sum in the dense passes' order;
// elsewhere to a few units in the last place of the sums.
#ifdef VELMORA_TARGET_HOST
constexpr double kSumTolerance = 0.0;
#else
constexpr double kSumTolerance = 1e-13;
#endif

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rtol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k) {
        if (rtol == 0.0)
            ASSERT_EQ(got[k], want[k]) << what << "[" << k << "]";
        else
            ASSERT_NEAR(got[k], want[k], rtol * std::max(1.0, std::abs(want[k]))) << what << "[" << k << "]";
    }
}
void expect_close(double got, double want, double rtol, const char* what) {
    expect_close(std::vector<double>{got}, std::vector<double>{want}, rtol, what);
}

// Everything the sums decide, to rtol; the pattern and the plan entries in
// it exactly, the diagonal to rtol.
void expect_same_run(const Outputs& got, const Outputs& want, long long Hsize, double rtol) {
    expect_close(got.sums, want.sums, rtol, "T_scratch");
    expect_close(got.grad, want.grad, rtol, "grad");
    expect_close(got.objfn, want.objfn, rtol, "objfn");
    expect_close(got.gnorm, want.gnorm, rtol, "gnorm");
    expect_close(got.targets, want.targets, rtol, "targets");
    expect_close(got.balance, want.balance, rtol, "balance sums");

    ASSERT_EQ(got.positions, want.positions) << "the pattern";
    EXPECT_EQ(got.colind, want.colind);
    EXPECT_EQ(got.rowptr, want.rowptr);
    auto expect_values = [&](const std::vector<double>& g, const std::vector<double>& w, const char* what) {
        ASSERT_EQ(g.size(), w.size()) << what;
        for (size_t k = 0; k < g.size(); ++k) {
            const long long row = want.positions[k] / Hsize, col = want.positions[k] % Hsize;
            if (row != col)
                ASSERT_EQ(g[k], w[k]) << what << ": plan entry at (" << row << ", " << col << ")";
            else
                ASSERT_NEAR(g[k], w[k], rtol * std::abs(w[k])) << what << ": diagonal " << row;
        }
    };
    expect_values(got.val, want.val, "new pattern");
    expect_values(got.val_same, want.val_same, "refresh at the same iterate");
    expect_values(got.val_trial, want.val_trial, "refresh at the trial iterate");
    EXPECT_EQ(got.colind_after, want.colind_after);
    EXPECT_EQ(got.rowptr_after, want.rowptr_after);

    expect_close(got.trial_gamma, want.trial_gamma, 0.0, "trial iterate");
    expect_close(got.trial_sums, want.trial_sums, rtol, "trial T_scratch");
    expect_close(got.trial_grad, want.trial_grad, rtol, "trial grad");
    expect_close(got.trial_targets, want.trial_targets, rtol, "trial targets");
    expect_close(got.trial_objfn, want.trial_objfn, rtol, "trial objfn");
    expect_close(got.trial_dg, want.trial_dg, rtol, "trial dg");
    expect_close(got.trial_gnorm, want.trial_gnorm, rtol, "trial gnorm");
}

// The pattern's plan entries against a selection written here from the dense
// launcher's stored entries: the Ks largest by (value, then smaller index),
// each with its stored value; the refresh at the same iterate reproduces the
// new values, and keeps the CSR index arrays.
void expect_selected(const Outputs& r, const Case& c, int mk) {
    const long long Te = static_cast<long long>(c.n) * mk;
    const long long Hsize = static_cast<long long>(c.n) + mk;
    const long long Ks = kept_offdiagonal_count_of(c.K, c.n, mk);
    std::vector<std::pair<std::uint64_t, long long>> order(Te);
    for (long long t = 0; t < Te; ++t) order[t] = {velmora::radix_order_key(r.Tvalues[t]), t};
    auto larger = [](const auto& x, const auto& y) {
        return x.first > y.first || (x.first == y.first && x.second < y.second);
    };
    if (Ks < Te) std::nth_element(order.begin(), order.begin() + Ks, order.end(), larger);
    if (c.kind == Kind::kTies || c.kind == Kind::kUnderflow) {
        // The case is built to cut a group of equal entries at the boundary.
        ASSERT_LT(Ks, Te);
        // (Under `larger`, the last of the kept and the first of the rest.)
        const auto smallest_kept = std::max_element(order.begin(), order.begin() + Ks, larger);
        ASSERT_EQ(smallest_kept->first, std::min_element(order.begin() + Ks, order.end(), larger)->first)
            << "no tie at the boundary";
    }
    std::vector<long long> want;
    for (long long k = 0; k < Ks; ++k) want.push_back(velmora::kept_entry_position(order[k].second, c.n, mk));
    std::sort(want.begin(), want.end());

    std::vector<long long> got;
    for (size_t k = 0; k < r.positions.size(); ++k) {
        const long long row = r.positions[k] / Hsize, col = r.positions[k] % Hsize;
        if (row == col) continue;
        got.push_back(r.positions[k]);
        const long long t = col * mk + (row - c.n);
        ASSERT_EQ(r.val[k], r.Tvalues[t]) << "entry " << t;
    }
    ASSERT_EQ(got, want) << "the selected plan entries";
    EXPECT_EQ(r.val_same, r.val);
    EXPECT_EQ(r.colind_after, r.colind);
    EXPECT_EQ(r.rowptr_after, r.rowptr);
}

class ScopedThreads {
public:
    explicit ScopedThreads(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ScopedThreads() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

class SplrOnline : public ::testing::TestWithParam<Case> {};

TEST_P(SplrOnline, MatchesDenseLaunchersOnTheSameCosts) {
    const Case& c = GetParam();
    const Problem p = make_problem(c);
    SplrMarginalTerms kind;
    if (c.relaxed()) kind.offsets = p.offsets.data();
    const int mk = splr_kept_columns(c.m, kind);
    const long long Hsize = static_cast<long long>(c.n) + mk;

    Outputs single_thread;
    for (const int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ScopedThreads scope(threads);
        const Outputs dense = run(p, false);
        const Outputs online = run(p, true);
        ASSERT_NO_FATAL_FAILURE(expect_selected(dense, c, mk));
        ASSERT_NO_FATAL_FAILURE(expect_same_run(online, dense, Hsize, kSumTolerance));
        // The pattern and the plan entries do not depend on the thread
        // count; the column sums are added per thread, to rounding.
        if (threads == 1)
            single_thread = online;
        else
            ASSERT_NO_FATAL_FAILURE(expect_same_run(online, single_thread, Hsize, 1e-13));
    }
}

std::vector<Case> cases() {
    const int sq = velmora::kSqEuclidean, eu = velmora::kEuclidean;
    std::vector<Case> all = {
        {"1x1", 1, 1, 2, sq, 1.0, 0.5, 1, Kind::kSpread},
        {"1x1_relaxed", 1, 1, 2, sq, 1.0, 0.5, 1, Kind::kSpread, 0.7, 1.9},
        {"1x7_euclidean", 1, 7, 3, eu, 1.0, 0.3, 3, Kind::kSpread},
        {"7x1", 7, 1, 2, sq, 1.0, 0.3, 3, Kind::kSpread},
        {"7x1_relaxed_euclidean", 7, 1, 2, eu, 2.0, 0.3, 3, Kind::kSpread, 0.4, kInf},
        {"37x53_scaled", 37, 53, 3, sq, 0.37, 0.05, 200, Kind::kSpread},
        {"37x53_relaxed_every_entry", 37, 53, 2, eu, 2.5, 0.2, 37 * 53, Kind::kSpread, 1.3, 0.6},
        {"37x53_K_beyond_the_entries", 37, 53, 3, sq, 1.0, 0.1, 1000000, Kind::kSpread},
        {"37x53_11_coordinates", 37, 53, 11, eu, 0.2, 0.1, 300, Kind::kSpread},
        {"20x30_one_coordinate_relaxed", 20, 30, 1, sq, 3.0, 0.1, 77, Kind::kSpread, 0.6, 0.6},
        {"53x40_ties_cut_at_the_boundary", 53, 40, 2, sq, 1.0, 0.1, 502, Kind::kTies},
        {"53x40_relaxed_ties", 53, 40, 3, eu, 0.5, 0.1, 1003, Kind::kTies, kInf, 0.8},
        {"150x130_relaxed", 150, 130, 3, sq, 1.0, 0.05, 3001, Kind::kSpread, 0.9, 1.7},
    };
#ifdef VELMORA_TARGET_HOST
    // Shared out among threads, several histogram bins, the boundary
    // guessed from a sample; boundary bins past what a first pass gathers:
    // all equal (zeros), and distinct within one bin; a sample misled.
    all.push_back({"600x700_relaxed", 600, 700, 3, sq, 1.0, 0.05, 30001, Kind::kSpread, 0.5, 2.0});
    all.push_back({"400x600_ties", 400, 600, 2, eu, 3.0, 0.1, 20002, Kind::kTies});
    all.push_back({"1600x1500_zeros_at_the_boundary", 1600, 1500, 3, sq, 10.0, 0.001, 200000, Kind::kUnderflow});
    all.push_back({"1600x1500_one_bin", 1600, 1500, 2, sq, 1.0, 1000.0, 300000, Kind::kFlat});
    all.push_back({"8192x257_strided_rows", 8192, 257, 2, sq, 1.0, 0.1, 40000, Kind::kStrided});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, SplrOnline, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The bytes the memory check is told cover at least the pattern's entries
// (a value and a position each) and grow with the problem for one K by
// O(n + m) at most (per-row counts, the diagonal): no n x m buffer.
TEST(SplrOnline, BytesCoverThePatternAndNotTheMatrix) {
    const SplrMarginalTerms balanced;
    for (const int K : {1000, 3000000}) {
        const size_t small = sparse_hessian_online_bytes_for(10000, 10000, K, balanced);
        const size_t large = sparse_hessian_online_bytes_for(40000, 40000, K, balanced);
        EXPECT_GE(small, K * (sizeof(double) + sizeof(long long))) << K;
        EXPECT_LE(large, small + size_t{64} * (80000 - 20000)) << K;
        EXPECT_LT(large, size_t{40000} * 40000 * sizeof(double) / 16) << K;
    }
}

}  // namespace
