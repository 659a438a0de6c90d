// Cross-check of the launchers on costs computed from point clouds: the host
// build against the emulated build, and both against references computed
// here (long double, and the shared double expressions where the builds must
// reproduce them). Loading, tolerances and comparisons are in
// xcheck_support.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "xcheck_support.h"

namespace xcheck {
namespace {

constexpr int kSqEuclidean = 0, kEuclidean = 1;

struct OnlineCase {
    int n, m, d;
    int metric;
    double scale, reg;
};

void PrintTo(const OnlineCase& c, std::ostream* os) {
    *os << c.n << "x" << c.m << " d" << c.d << (c.metric == kEuclidean ? " euclidean" : " sqeuclidean") << " scale "
        << c.scale << " reg " << c.reg;
}

std::string case_name(const ::testing::TestParamInfo<OnlineCase>& info) {
    const OnlineCase& c = info.param;
    return std::to_string(c.n) + "x" + std::to_string(c.m) + "_d" + std::to_string(c.d) +
           (c.metric == kEuclidean ? "_euclidean" : "_sqeuclidean");
}

// The clouds, their transposes, near-optimal potentials and weights.
struct OnlineProblem {
    OnlineCase c;
    std::vector<double> X, Y, Xt, Yt, alpha, beta, log_a, log_b;
    VelmoraPointClouds view() const {
        return VelmoraPointClouds{X.data(), Y.data(), Xt.data(), Yt.data(), c.n, c.m, c.d, c.metric, c.scale};
    }
    VelmoraPointClouds swapped_view() const {
        return VelmoraPointClouds{Y.data(), X.data(), Yt.data(), Xt.data(), c.m, c.n, c.d, c.metric, c.scale};
    }
};

std::vector<double> transpose(const std::vector<double>& A, int rows, int cols) {
    std::vector<double> T(A.size());
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < cols; ++k) T[(size_t)k * rows + i] = A[(size_t)i * cols + k];
    return T;
}

// The cost in long double.
long double cost_ld(const OnlineProblem& p, int i, int j) {
    long double sq = 0;
    for (int k = 0; k < p.c.d; ++k) {
        const long double t = (long double)p.X[(size_t)i * p.c.d + k] - p.Y[(size_t)j * p.c.d + k];
        sq += t * t;
    }
    return p.c.scale * (p.c.metric == kEuclidean ? std::sqrt(sq) : sq);
}

// The cost as every build forms it: t = x_k - y_k, sq = fma(t, t, sq) in
// coordinate order, then the metric.
double cost_shared(const OnlineProblem& p, int i, int j) {
    double sq = 0.0;
    for (int k = 0; k < p.c.d; ++k) {
        const double t = p.X[(size_t)i * p.c.d + k] - p.Y[(size_t)j * p.c.d + k];
        sq = std::fma(t, t, sq);
    }
    return p.c.scale * (p.c.metric == kEuclidean ? std::sqrt(sq) : sq);
}

// Points in [-1, 1]^d (Y shifted, so that no cost is symmetric in i and j).
// beta is random of the size of reg; alpha is the long-double update from it
// (row sums a_i), so that the plan's entries are neither all 1 nor all 0.
// Then the terms that must vanish: every 7th column's beta far below the
// rest (its terms of the log-sum-exp and its plan entries underflow), and
// the first row's alpha far below (its entries down to near the smallest
// normals, some subnormal).
OnlineProblem make_online_problem(const OnlineCase& c, std::uint64_t seed) {
    OnlineProblem p{c,
                    uniform((size_t)c.n * c.d, -1.0, 1.0, seed),
                    uniform((size_t)c.m * c.d, -0.8, 1.2, seed + 1),
                    {},
                    {},
                    std::vector<double>(c.n),
                    uniform(c.m, -2.0 * c.reg, 2.0 * c.reg, seed + 2),
                    uniform(c.n, 0.1, 1.0, seed + 3),
                    uniform(c.m, 0.1, 1.0, seed + 4)};
    p.Xt = transpose(p.X, c.n, c.d);
    p.Yt = transpose(p.Y, c.m, c.d);
    for (double& w : p.log_a) w = std::log(w);
    for (double& w : p.log_b) w = std::log(w);
    for (int i = 0; i < c.n; ++i) {
        long double mx = -INFINITY, sum = 0;
        for (int j = 0; j < c.m; ++j) mx = std::max(mx, (p.beta[j] - cost_ld(p, i, j)) / c.reg);
        for (int j = 0; j < c.m; ++j) sum += std::exp((p.beta[j] - cost_ld(p, i, j)) / c.reg - mx);
        p.alpha[i] = (double)((p.log_a[i] - (mx + std::log(sum))) * c.reg);
    }
    if (c.m >= 2)
        for (int j = 3; j < c.m; j += 7) p.beta[j] -= 1000.0 * c.reg;
    if (c.n >= 2) p.alpha[0] -= 690.0 * c.reg;
    return p;
}

class OnlineCrossCheck : public CrossCheck, public ::testing::WithParamInterface<OnlineCase> {
protected:
    const VelmoraLauncherTable* tables_[2] = {nullptr, nullptr};
    void SetUp() override {
        CrossCheck::SetUp();
        tables_[0] = host_;
        tables_[1] = emu_;
    }
};

// The update of the potentials of `rows` against `other` (long double), and
// the scale of its rounding, as for the BCD updates: the operands of the
// final expression and the terms' exponents.
struct DualReference {
    double value, scale;
};

template <class Cost>
DualReference reference_dual(int length, const std::vector<double>& other, double log_w, double reg, Cost cost) {
    long double mx = -INFINITY, sum = 0;
    double max_abs = 0.0;
    for (int k = 0; k < length; ++k) {
        const long double c = cost(k);
        mx = std::max(mx, (other[k] - c) / reg);
        max_abs = std::fmax(max_abs, std::fabs((double)(other[k] - c)));
    }
    for (int k = 0; k < length; ++k) sum += std::exp((other[k] - cost(k)) / reg - mx);
    const double value = (double)((log_w - (mx + std::log(sum))) * reg);
    return {value, std::fabs(value) + max_abs + reg * (1.0 + std::fabs(log_w) + std::log(1.0 + length))};
}

// alpha from beta, and beta from alpha through the swapped clouds, on
// outputs poisoned with NaN; the per-thread stream for one, the legacy
// stream for the other.
TEST_P(OnlineCrossCheck, DualUpdatesAgree) {
    const OnlineCase c = GetParam();
    const OnlineProblem p = make_online_problem(c, 700 + c.n * 13 + c.m * 3 + c.d);
    const VelmoraPointClouds pc = p.view();
    std::vector<double> alpha[2], beta[2];
    for (int t = 0; t < 2; ++t) {
        const VelmoraLauncherTable* T = tables_[t];
        alpha[t].assign(c.n, kNaN);
        beta[t].assign(c.m, kNaN);
        T->optimal_alpha_online(&pc, p.beta.data(), p.log_a.data(), alpha[t].data(), c.reg, T->per_thread_stream);
        EXPECT_TRUE(no_error_after(T, "optimal_alpha_online"));
        T->optimal_beta_online(&pc, p.alpha.data(), p.log_b.data(), beta[t].data(), c.reg, kLegacyStream);
        EXPECT_TRUE(no_error_after(T, "optimal_beta_online"));
        finish(T);
    }
    for (int i = 0; i < c.n; ++i) {
        const DualReference r =
            reference_dual(c.m, p.beta, p.log_a[i], c.reg, [&](int j) { return cost_ld(p, i, j); });
        EXPECT_TRUE(close(alpha[0][i], r.value, r.scale)) << "host alpha " << i;
        EXPECT_TRUE(close(alpha[1][i], r.value, r.scale)) << "emulated alpha " << i;
        EXPECT_TRUE(close(alpha[0][i], alpha[1][i], r.scale)) << "alpha " << i;
    }
    for (int j = 0; j < c.m; ++j) {
        const DualReference r =
            reference_dual(c.n, p.alpha, p.log_b[j], c.reg, [&](int i) { return cost_ld(p, i, j); });
        EXPECT_TRUE(close(beta[0][j], r.value, r.scale)) << "host beta " << j;
        EXPECT_TRUE(close(beta[1][j], r.value, r.scale)) << "emulated beta " << j;
        EXPECT_TRUE(close(beta[0][j], beta[1][j], r.scale)) << "beta " << j;
    }
}

// P V (V m x k) and P^T U (U n x k, through the swapped clouds), k = 1 and
// k = d + 1. Against the long-double plan, each term's rounding scales with
// its exponent (the costs' and potentials' roundings over reg); between the
// builds, whose exponents agree to the bit, only with the terms.
TEST_P(OnlineCrossCheck, PlanProductsAgree) {
    const OnlineCase c = GetParam();
    const OnlineProblem p = make_online_problem(c, 900 + c.n * 13 + c.m * 3 + c.d);
    const VelmoraPointClouds pc = p.view();
    std::vector<long double> P((size_t)c.n * c.m);
    std::vector<double> E((size_t)c.n * c.m);
    for (int i = 0; i < c.n; ++i)
        for (int j = 0; j < c.m; ++j) {
            const long double x = ((long double)p.alpha[i] + p.beta[j] - cost_ld(p, i, j)) / c.reg;
            P[(size_t)i * c.m + j] = std::exp(x);
            E[(size_t)i * c.m + j] = std::fabs((double)x);
        }
    for (const int k : {1, c.d + 1}) {
        for (const bool transposed : {false, true}) {
            SCOPED_TRACE(std::string(transposed ? "P^T U" : "P V") + ", k = " + std::to_string(k));
            const int rows = transposed ? c.m : c.n, cols = transposed ? c.n : c.m;
            const std::vector<double> V = uniform((size_t)cols * k, -1.0, 1.0, 77 + k + transposed);
            std::vector<double> out[2];
            for (int t = 0; t < 2; ++t) {
                const VelmoraLauncherTable* T = tables_[t];
                out[t].assign((size_t)rows * k, kNaN);
                if (transposed)
                    T->plan_apply_transposed_online(&pc, p.alpha.data(), p.beta.data(), c.reg, V.data(), k,
                                                    out[t].data(), T->per_thread_stream);
                else
                    T->plan_apply_online(&pc, p.alpha.data(), p.beta.data(), c.reg, V.data(), k, out[t].data(),
                                         T->per_thread_stream);
                EXPECT_TRUE(no_error_after(T, "plan_apply_online"));
                finish(T);
            }
            for (int r = 0; r < rows; ++r)
                for (int q = 0; q < k; ++q) {
                    long double sum = 0, abs_sum = 0, ref_scale = 0;
                    for (int s = 0; s < cols; ++s) {
                        const size_t e = transposed ? (size_t)s * c.m + r : (size_t)r * c.m + s;
                        const long double term = P[e] * V[(size_t)s * k + q];
                        sum += term;
                        abs_sum += std::fabs(term);
                        ref_scale += std::fabs(term) * (1.0 + E[e]);
                    }
                    const size_t o = (size_t)r * k + q;
                    EXPECT_TRUE(close(out[0][o], (double)sum, (double)ref_scale)) << "host " << r << ", " << q;
                    EXPECT_TRUE(close(out[1][o], (double)sum, (double)ref_scale)) << "emulated " << r << ", " << q;
                    EXPECT_TRUE(close(out[0][o], out[1][o], (double)abs_sum)) << "entry " << r << ", " << q;
                }
        }
    }
}

// Blocks of P: the whole plan, one at odd offsets in both directions, a
// single entry; empty blocks write nothing. The exponent is the shared
// expression on the shared cost, so the emulated entries are the C
// library's exp of it to the bit, and the host's within its exp's ulps
// (or both below the smallest normals, where the host's exp may flush).
TEST_P(OnlineCrossCheck, PlanBlocksAgree) {
    const OnlineCase c = GetParam();
    const OnlineProblem p = make_online_problem(c, 1100 + c.n * 13 + c.m * 3 + c.d);
    const VelmoraPointClouds pc = p.view();
    struct Block {
        int i0, i1, j0, j1;
    };
    const Block blocks[] = {{0, c.n, 0, c.m},
                            {c.n / 3 | (c.n > 1), c.n - (c.n > 4), c.m / 5 | (c.m > 1), c.m - (c.m > 8) * 3},
                            {c.n - 1, c.n, c.m / 2, c.m / 2 + 1}};
    for (const Block& b : blocks) {
        SCOPED_TRACE("rows " + std::to_string(b.i0) + ".." + std::to_string(b.i1) + ", columns " +
                     std::to_string(b.j0) + ".." + std::to_string(b.j1));
        ASSERT_TRUE(b.i0 < b.i1 && b.j0 < b.j1);
        const int h = b.i1 - b.i0, w = b.j1 - b.j0;
        std::vector<double> ref((size_t)h * w);
        std::vector<long double> ref_ld((size_t)h * w);
        std::vector<double> exponent((size_t)h * w);
        for (int i = b.i0; i < b.i1; ++i)
            for (int j = b.j0; j < b.j1; ++j) {
                const size_t e = (size_t)(i - b.i0) * w + (j - b.j0);
                ref[e] = std::exp(((p.alpha[i] + p.beta[j]) - cost_shared(p, i, j)) / c.reg);
                const long double x = ((long double)p.alpha[i] + p.beta[j] - cost_ld(p, i, j)) / c.reg;
                ref_ld[e] = std::exp(x);
                exponent[e] = std::fabs((double)x);
            }
        std::vector<double> out[2];
        for (int t = 0; t < 2; ++t) {
            const VelmoraLauncherTable* T = tables_[t];
            out[t].assign(ref.size() + 1, 9.0);  // one past the block stays
            T->plan_block_online(&pc, p.alpha.data(), p.beta.data(), c.reg, b.i0, b.i1, b.j0, b.j1, out[t].data(),
                                 T->per_thread_stream);
            EXPECT_TRUE(no_error_after(T, "plan_block_online"));
            finish(T);
            EXPECT_EQ(out[t].back(), 9.0) << T->target << " wrote past the block";
            out[t].pop_back();
        }
        EXPECT_TRUE(same_values(out[1], ref)) << "emulated block";
        size_t host_off = 0, first = 0, zeros = 0;
        for (size_t e = 0; e < ref.size(); ++e) {
            const bool tiny = std::fabs(ref[e]) < 1e-300 && std::fabs(out[0][e]) < 1e-300;
            if (!tiny && ulp_distance(out[0][e], ref[e]) > kExpUlps && host_off++ == 0) first = e;
            zeros += ref[e] == 0.0;
            // The costs' rounding, relative to the exponent's size.
            const double tol = 1e-13 * (1.0 + exponent[e]);
            EXPECT_TRUE(close(out[1][e], (double)ref_ld[e], (double)ref_ld[e], tol) || ref_ld[e] < 1e-300)
                << "emulated entry " << e << " against long double";
        }
        EXPECT_EQ(host_off, 0u) << "host entry " << first << ": " << out[0][first] << " vs " << ref[first];
        if (b.i0 == 0 && c.m >= 4) EXPECT_GT(zeros, 0u) << "no underflowing entry: the case checks less than meant";
    }
    // Empty blocks, and reversed bounds.
    for (const Block& b : {Block{1, 1, 0, c.m}, Block{0, c.n, c.m, c.m}, Block{c.n, 0, 0, c.m}}) {
        for (const VelmoraLauncherTable* T : tables_) {
            double sentinel[2] = {9.0, 9.0};
            T->plan_block_online(&pc, p.alpha.data(), p.beta.data(), c.reg, b.i0, b.i1, b.j0, b.j1, sentinel,
                                 T->per_thread_stream);
            finish(T);
            EXPECT_EQ(sentinel[0], 9.0) << T->target << " wrote an empty block";
            EXPECT_EQ(sentinel[1], 9.0) << T->target << " wrote an empty block";
        }
    }
}

// Per row, sum_j P_ij c_ij (their total is <P, C>).
TEST_P(OnlineCrossCheck, PlanCostRowsAgree) {
    const OnlineCase c = GetParam();
    const OnlineProblem p = make_online_problem(c, 1300 + c.n * 13 + c.m * 3 + c.d);
    const VelmoraPointClouds pc = p.view();
    std::vector<double> out[2];
    for (int t = 0; t < 2; ++t) {
        const VelmoraLauncherTable* T = tables_[t];
        out[t].assign(c.n, kNaN);
        T->plan_cost_rows_online(&pc, p.alpha.data(), p.beta.data(), c.reg, out[t].data(), T->per_thread_stream);
        EXPECT_TRUE(no_error_after(T, "plan_cost_rows_online"));
        finish(T);
    }
    for (int i = 0; i < c.n; ++i) {
        long double sum = 0, ref_scale = 0;
        for (int j = 0; j < c.m; ++j) {
            const long double cost = cost_ld(p, i, j);
            const long double x = ((long double)p.alpha[i] + p.beta[j] - cost) / c.reg;
            sum += std::exp(x) * cost;
            ref_scale += std::exp(x) * cost * (1.0 + std::fabs(x));
        }
        // Every term is >= 0: the sum is the scale of the builds' difference.
        EXPECT_TRUE(close(out[0][i], (double)sum, (double)ref_scale)) << "host " << i;
        EXPECT_TRUE(close(out[1][i], (double)sum, (double)ref_scale)) << "emulated " << i;
        EXPECT_TRUE(close(out[0][i], out[1][i], (double)sum)) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OnlineCrossCheck,
    ::testing::Values(OnlineCase{1, 1, 1, kSqEuclidean, 1.0, 0.1},
                      // one row against many columns, and many rows against one column
                      OnlineCase{1, 1029, 3, kSqEuclidean, 1.0, 0.05}, OnlineCase{45, 1, 64, kEuclidean, 1.0, 0.2},
                      // sizes that are multiples of no tile; d = 17 leaves partial tiles
                      OnlineCase{37, 1029, 17, kSqEuclidean, 0.37, 0.5}, OnlineCase{700, 5, 1, kEuclidean, 2.5, 0.1},
                      OnlineCase{19, 70, 64, kSqEuclidean, 0.05, 0.1},
                      // few rows, many columns: the columns are split into chunks
                      OnlineCase{3, 4100, 3, kEuclidean, 0.5, 0.05},
                      // more coordinates than a staged tile holds
                      OnlineCase{6, 200, 150, kSqEuclidean, 0.01, 0.1}),
    case_name);

}  // namespace
}  // namespace xcheck
