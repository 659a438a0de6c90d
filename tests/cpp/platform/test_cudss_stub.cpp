// The cuDSS stand-in over CHOLMOD and the SparseCholeskySolver built on it.
// Reference solutions come from a dense Cholesky solve written here.
#include <gtest/gtest.h>
#include <omp.h>

#include <cudss.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linsolve.h"
#include "platform/check.h"
#include "platform/cudss_stub/cudss_stub.h"
#include "platform/host_runtime.h"

namespace {

using velmora::cudss_stub::live_config_count;
using velmora::cudss_stub::live_data_count;
using velmora::cudss_stub::live_handle_count;
using velmora::cudss_stub::live_matrix_count;

// A symmetric matrix stored as its lower triangle in CSR (column <= row).
struct LowerCsr {
    int n = 0;
    std::vector<int> rowptr{0};
    std::vector<int> colind;
    std::vector<double> values;
    int nnz() const { return static_cast<int>(values.size()); }
};

// Random sparse symmetric matrix with about `per_row` off-diagonal entries
// per row of the lower triangle. The diagonal is the absolute row sum of the
// full matrix plus `diag_extra`, so the matrix is SPD for diag_extra > 0.
LowerCsr random_spd(int n, int per_row, double diag_extra, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    std::vector<std::vector<std::pair<int, double>>> rows(n);
    std::vector<double> abs_sum(n, 0.0);
    for (int r = 1; r < n; ++r) {
        std::vector<char> used(r, 0);
        for (int t = 0; t < per_row; ++t) {
            int c = std::uniform_int_distribution<int>(0, r - 1)(rng);
            if (used[c]) continue;
            used[c] = 1;
            double v = val(rng);
            rows[r].push_back({c, v});
            abs_sum[r] += std::fabs(v);
            abs_sum[c] += std::fabs(v);
        }
        std::sort(rows[r].begin(), rows[r].end());
    }
    LowerCsr A;
    A.n = n;
    for (int r = 0; r < n; ++r) {
        for (auto [c, v] : rows[r]) {
            A.colind.push_back(c);
            A.values.push_back(v);
        }
        A.colind.push_back(r);
        A.values.push_back(abs_sum[r] + diag_extra);
        A.rowptr.push_back(static_cast<int>(A.values.size()));
    }
    return A;
}

std::vector<double> dense_full(const LowerCsr& A) {
    const size_t n = static_cast<size_t>(A.n);
    std::vector<double> D(n * n, 0.0);
    for (int r = 0; r < A.n; ++r)
        for (int k = A.rowptr[r]; k < A.rowptr[r + 1]; ++k) {
            D[r * n + A.colind[k]] = A.values[k];
            D[A.colind[k] * n + r] = A.values[k];
        }
    return D;
}

// Dense Cholesky solve of the full symmetric matrix (reference).
std::vector<double> dense_solve(const LowerCsr& A, const std::vector<double>& rhs) {
    const size_t n = static_cast<size_t>(A.n);
    std::vector<double> L = dense_full(A);
    for (size_t j = 0; j < n; ++j) {
        double d = L[j * n + j];
        for (size_t k = 0; k < j; ++k) d -= L[j * n + k] * L[j * n + k];
        d = std::sqrt(d);
        L[j * n + j] = d;
        for (size_t i = j + 1; i < n; ++i) {
            double s = L[i * n + j];
            for (size_t k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
            L[i * n + j] = s / d;
        }
    }
    std::vector<double> y(rhs);
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < i; ++k) y[i] -= L[i * n + k] * y[k];
        y[i] /= L[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        for (size_t k = i + 1; k < n; ++k) y[i] -= L[k * n + i] * y[k];
        y[i] /= L[i * n + i];
    }
    return y;
}

std::vector<double> random_vector(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& e : v) e = val(rng);
    return v;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rtol) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], rtol * scale) << "at " << i;
}

bool all_nan(const std::vector<double>& v) {
    for (double e : v)
        if (!std::isnan(e)) return false;
    return !v.empty();
}

// Waits for the stream work of a solver (factorisation and solve run on its
// stream; on the emulated target only when it is synchronised).
void wait_for(const SparseCholeskySolver& s) { ASSERT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess); }

// Raw stand-in objects with the solver's settings, released on scope exit.
// The handle keeps the default stream, the legacy one.
struct Raw {
    cudssHandle_t handle = nullptr;
    cudssConfig_t config = nullptr;
    cudssData_t data = nullptr;
    std::vector<cudssMatrix_t> owned;

    Raw() {
        EXPECT_EQ(cudssCreate(&handle), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssConfigCreate(&config), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssDataCreate(handle, &data), CUDSS_STATUS_SUCCESS);
    }
    ~Raw() {
        wait();
        for (cudssMatrix_t m : owned) cudssMatrixDestroy(m);
        cudssDataDestroy(handle, data);
        cudssConfigDestroy(config);
        cudssDestroy(handle);
    }
    cudssMatrix_t csr(LowerCsr& A, cudssMatrixViewType_t view = CUDSS_MVIEW_LOWER) {
        cudssMatrix_t m = nullptr;
        EXPECT_EQ(cudssMatrixCreateCsr(&m, A.n, A.n, A.nnz(), A.rowptr.data(), nullptr, A.colind.data(),
                                       A.values.data(), CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, view,
                                       CUDSS_BASE_ZERO),
                  CUDSS_STATUS_SUCCESS);
        owned.push_back(m);
        return m;
    }
    cudssMatrix_t dense(std::vector<double>& v, int64_t rows, int64_t cols, int64_t ld) {
        cudssMatrix_t m = nullptr;
        EXPECT_EQ(cudssMatrixCreateDn(&m, rows, cols, ld, v.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
                  CUDSS_STATUS_SUCCESS);
        owned.push_back(m);
        return m;
    }
    cudssStatus_t run(int phase, cudssMatrix_t A, cudssMatrix_t x, cudssMatrix_t b) {
        return cudssExecute(handle, phase, config, data, A, x, b);
    }
    void wait() { EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }
};

// ---------------------------------------------------------------------------
// The stand-in through the raw API

TEST(CudssStub, SolvesUpperViewAndPaddedMultiColumnBlocks) {
    // The same matrix as an upper-triangle CSR (the transpose of the lower
    // one), right-hand sides with a leading dimension larger than n.
    LowerCsr lower = random_spd(40, 4, 0.5, 11);
    const int n = lower.n, k = 3, ld = n + 5;
    LowerCsr upper;
    upper.n = n;
    std::vector<std::vector<std::pair<int, double>>> rows(n);
    for (int r = 0; r < n; ++r)
        for (int p = lower.rowptr[r]; p < lower.rowptr[r + 1]; ++p) rows[lower.colind[p]].push_back({r, lower.values[p]});
    for (int r = 0; r < n; ++r) {
        for (auto [c, v] : rows[r]) {
            upper.colind.push_back(c);
            upper.values.push_back(v);
        }
        upper.rowptr.push_back(static_cast<int>(upper.values.size()));
    }
    std::vector<double> B(static_cast<size_t>(ld) * k, 7.0), X(static_cast<size_t>(ld) * k, -3.0);
    std::vector<std::vector<double>> cols;
    for (int j = 0; j < k; ++j) {
        cols.push_back(random_vector(n, 100 + j));
        std::copy(cols[j].begin(), cols[j].end(), B.begin() + static_cast<size_t>(j) * ld);
    }
    Raw raw;
    cudssMatrix_t A = raw.csr(upper, CUDSS_MVIEW_UPPER);
    cudssMatrix_t x = raw.dense(X, n, k, ld), b = raw.dense(B, n, k, ld);
    ASSERT_EQ(raw.run(CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, A, x, b),
              CUDSS_STATUS_SUCCESS);
    raw.wait();
    for (int j = 0; j < k; ++j) {
        std::vector<double> got(X.begin() + static_cast<size_t>(j) * ld, X.begin() + static_cast<size_t>(j) * ld + n);
        expect_close(got, dense_solve(lower, cols[j]), 1e-12);
        // Padding rows are left alone.
        for (int i = n; i < ld; ++i) EXPECT_EQ(X[static_cast<size_t>(j) * ld + i], -3.0);
    }
}

TEST(CudssStub, RejectsInvalidObjectsAndArguments) {
    LowerCsr A = random_spd(5, 2, 1.0, 3);
    std::vector<double> v(5, 1.0);
    cudssMatrix_t m = nullptr;
    EXPECT_EQ(cudssCreate(nullptr), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssSetStream(nullptr, nullptr), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssDataCreate(nullptr, nullptr), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssMatrixDestroy(nullptr), CUDSS_STATUS_INVALID_VALUE);

    auto csr = [&](int64_t n, const void* rowend, cudaDataType_t index_type, cudssMatrixType_t mtype,
                   cudssMatrixViewType_t view, cudssIndexBase_t base) {
        return cudssMatrixCreateCsr(&m, n, n, A.nnz(), A.rowptr.data(), rowend, A.colind.data(), A.values.data(),
                                    index_type, index_type, CUDA_R_64F, mtype, view, base);
    };
    EXPECT_EQ(csr(0, nullptr, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
              CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(csr(5, nullptr, CUDA_R_32I, static_cast<cudssMatrixType_t>(9), CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
              CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(csr(5, nullptr, CUDA_R_32I, CUDSS_MTYPE_SPD, static_cast<cudssMatrixViewType_t>(7), CUDSS_BASE_ZERO),
              CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(csr(5, A.rowptr.data() + 1, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
              CUDSS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(csr(5, nullptr, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
              CUDSS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(csr(5, nullptr, CUDA_R_32I, CUDSS_MTYPE_GENERAL, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
              CUDSS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(csr(5, nullptr, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ONE),
              CUDSS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cudssMatrixCreateDn(&m, 5, 1, 4, v.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
              CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssMatrixCreateDn(&m, 5, 1, 5, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
              CUDSS_STATUS_INVALID_VALUE);

    // The vectors outlive `raw`, whose destructor waits for the queued solve
    // that writes xv.
    std::vector<double> xv(5), bv(5, 1.0), short_v(4);
    Raw raw;
    const int wrong_alg = 2;
    EXPECT_EQ(cudssConfigSet(raw.config, CUDSS_CONFIG_REORDERING_ALG, &wrong_alg, sizeof(int)),
              CUDSS_STATUS_NOT_SUPPORTED);
    const int64_t wide = 0;
    EXPECT_EQ(cudssConfigSet(raw.config, CUDSS_CONFIG_REORDERING_ALG, &wide, sizeof(wide)),
              CUDSS_STATUS_INVALID_VALUE);

    cudssMatrix_t a = raw.csr(A);
    cudssMatrix_t x = raw.dense(xv, 5, 1, 5), b = raw.dense(bv, 5, 1, 5);
    cudssMatrix_t b4 = raw.dense(short_v, 4, 1, 4);
    // Phases out of order or without the objects they need.
    EXPECT_EQ(raw.run(CUDSS_PHASE_FACTORIZATION, a, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(CUDSS_PHASE_SOLVE, a, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(CUDSS_PHASE_ANALYSIS, nullptr, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(CUDSS_PHASE_ANALYSIS, x, x, b), CUDSS_STATUS_INVALID_VALUE);  // dense as the input
    EXPECT_EQ(raw.run(0, a, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(1 << 12, a, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(CUDSS_PHASE_SOLVE_FWD, a, x, b), CUDSS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cudssExecute(nullptr, CUDSS_PHASE_ANALYSIS, raw.config, raw.data, a, x, b),
              CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssExecute(raw.handle, CUDSS_PHASE_ANALYSIS, nullptr, raw.data, a, x, b),
              CUDSS_STATUS_INVALID_VALUE);
    ASSERT_EQ(raw.run(CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION, a, x, b), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(raw.run(CUDSS_PHASE_SOLVE, a, x, nullptr), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(CUDSS_PHASE_SOLVE, a, x, b4), CUDSS_STATUS_INVALID_VALUE);  // wrong number of rows
    EXPECT_EQ(raw.run(CUDSS_PHASE_SOLVE, a, x, b), CUDSS_STATUS_SUCCESS);

    // A data object belongs to the handle it was created with; destroyed
    // objects are recognised.
    cudssHandle_t other = nullptr;
    ASSERT_EQ(cudssCreate(&other), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDataDestroy(other, raw.data), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssExecute(other, CUDSS_PHASE_SOLVE, raw.config, raw.data, a, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssDestroy(other), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDestroy(other), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssSetStream(other, nullptr), CUDSS_STATUS_INVALID_VALUE);
}

// Structural faults that the analysis must refuse instead of handing them to
// CHOLMOD.
struct BadPattern {
    const char* name;
    std::vector<int> rowptr;
    std::vector<int> colind;
};

class CudssStubBadPattern : public ::testing::TestWithParam<BadPattern> {};

TEST_P(CudssStubBadPattern, AnalysisReturnsInvalidValue) {
    const BadPattern& p = GetParam();
    LowerCsr A;
    A.n = 3;
    A.rowptr = p.rowptr;
    A.colind = p.colind;
    A.values.assign(p.colind.size(), 1.0);
    std::vector<double> xv(3), bv(3, 1.0);
    Raw raw;
    cudssMatrix_t a = raw.csr(A);
    cudssMatrix_t x = raw.dense(xv, 3, 1, 3), b = raw.dense(bv, 3, 1, 3);
    EXPECT_EQ(raw.run(CUDSS_PHASE_ANALYSIS, a, x, b), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(raw.run(CUDSS_PHASE_FACTORIZATION, a, x, b), CUDSS_STATUS_INVALID_VALUE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CudssStubBadPattern,
    ::testing::Values(BadPattern{"first_not_zero", {1, 2, 3, 4}, {0, 0, 1, 2}},
                      BadPattern{"decreasing", {0, 2, 1, 4}, {0, 0, 1, 2}},
                      BadPattern{"last_not_nnz", {0, 1, 2, 3}, {0, 1, 2, 2}},
                      BadPattern{"column_negative", {0, 1, 2, 3}, {0, -1, 2}},
                      BadPattern{"column_too_large", {0, 1, 2, 3}, {0, 1, 3}},
                      BadPattern{"duplicate", {0, 1, 3, 4}, {0, 1, 1, 2}}),
    [](const ::testing::TestParamInfo<BadPattern>& p) { return std::string(p.param.name); });

TEST(CudssStub, FactorisationRequiresTheAnalysedPattern) {
    LowerCsr A1 = random_spd(30, 3, 1.0, 5);
    LowerCsr A2 = random_spd(30, 3, 1.0, 6);  // same size, other pattern
    std::vector<double> xv(30), bv = random_vector(30, 7);
    Raw raw;
    cudssMatrix_t a1 = raw.csr(A1), a2 = raw.csr(A2);
    cudssMatrix_t x = raw.dense(xv, 30, 1, 30), b = raw.dense(bv, 30, 1, 30);
    ASSERT_EQ(raw.run(CUDSS_PHASE_ANALYSIS, a1, x, b), CUDSS_STATUS_SUCCESS);
    // The pattern is compared when the factorisation runs on the stream: the
    // failure comes back from this call when that is at once (host target),
    // else from the next call once the stream has run, and the solve in
    // between has no factor to use.
    cudssStatus_t refused = raw.run(CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a2, x, b);
    if (refused == CUDSS_STATUS_SUCCESS) {
        raw.wait();
        EXPECT_TRUE(all_nan(xv));
        refused = raw.run(CUDSS_PHASE_SOLVE, a2, x, b);
    }
    EXPECT_EQ(refused, CUDSS_STATUS_INVALID_VALUE);
    // Symbolic factorisation alone analyses a pattern it has not seen.
    ASSERT_EQ(raw.run(CUDSS_PHASE_SYMBOLIC_FACTORIZATION, a2, x, b), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(raw.run(CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a2, x, b), CUDSS_STATUS_SUCCESS);
    raw.wait();
    expect_close(xv, dense_solve(A2, bv), 1e-12);
}

// ---------------------------------------------------------------------------
// SparseCholeskySolver

TEST(SparseCholeskySolver, OneByOne) {
    double value = 4.0, rhs = 2.0, x = 0.0;
    int colind = 0, rowptr[2] = {0, 1};
    sparse_cholesky_solve_host(&value, &colind, rowptr, &rhs, &x, 1, 1);
    EXPECT_DOUBLE_EQ(x, 0.5);
}

TEST(SparseCholeskySolver, ThreeByThreeLowerTriangle) {
    // A = [[4 1 2] [1 5 3] [2 3 6]] (SPD: leading minors 4, 19, 70);
    // A [1 2 3]^T = [12 20 26]^T.
    const double values[6] = {4, 1, 5, 2, 3, 6};
    const int colind[6] = {0, 0, 1, 0, 1, 2};
    const int rowptr[4] = {0, 1, 3, 6};
    const double rhs[3] = {12, 20, 26};
    double x[3] = {0, 0, 0};
    sparse_cholesky_solve_host(values, colind, rowptr, rhs, x, 3, 6);
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], 2.0, 1e-14);
    EXPECT_NEAR(x[2], 3.0, 1e-14);
}

struct RandomCase {
    int n, per_row;
};

std::string case_name(const ::testing::TestParamInfo<RandomCase>& p) {
    return "n" + std::to_string(p.param.n) + "_per_row" + std::to_string(p.param.per_row);
}

class SparseCholeskyRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SparseCholeskyRandom, MatchesDenseCholesky) {
    // Sizes from a single entry to matrices dense enough for CHOLMOD's
    // supernodal path.
    const RandomCase c = GetParam();
    LowerCsr A = random_spd(c.n, c.per_row, 0.1, 1000 + c.n);
    std::vector<double> rhs = random_vector(c.n, 2000 + c.n), x(c.n, 0.0);
    sparse_cholesky_solve_host(A.values.data(), A.colind.data(), A.rowptr.data(), rhs.data(), x.data(), A.n,
                               A.nnz());
    expect_close(x, dense_solve(A, rhs), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SparseCholeskyRandom,
                         ::testing::Values(RandomCase{2, 1}, RandomCase{7, 2}, RandomCase{65, 3},
                                           RandomCase{300, 5}, RandomCase{600, 300}, RandomCase{900, 4}),
                         case_name);

// The stub runs CHOLMOD as the one working thread of an active region, so
// that BLAS (an OpenMP OpenBLAS) takes its single-threaded path. With nesting
// turned off no region can be active; an OpenMP OpenBLAS called there plans
// for more threads than its region gets and waits for ever, so the factor
// must then stay simplicial. Also solved from inside an active region of the
// caller, where the stub opens none of its own.
TEST(SparseCholeskySolver, DenseEnoughForBlasWithNestingOffAndInsideARegion) {
    LowerCsr A = random_spd(600, 300, 0.1, 1600);
    const std::vector<double> rhs = random_vector(A.n, 2600);
    const std::vector<double> expected = dense_solve(A, rhs);
    const int saved = omp_get_max_active_levels();
    omp_set_max_active_levels(0);
    std::vector<double> x(A.n, 0.0);
    sparse_cholesky_solve_host(A.values.data(), A.colind.data(), A.rowptr.data(), rhs.data(), x.data(), A.n,
                               A.nnz());
    omp_set_max_active_levels(saved);
    expect_close(x, expected, 1e-10);

    std::vector<double> y(A.n, 0.0);
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        sparse_cholesky_solve_host(A.values.data(), A.colind.data(), A.rowptr.data(), rhs.data(), y.data(), A.n,
                                   A.nnz());
    }
    expect_close(y, expected, 1e-10);
}

TEST(SparseCholeskySolver, TwoRightHandSidesEqualTwoSolves) {
    LowerCsr A = random_spd(120, 4, 0.2, 21);
    const size_t n = static_cast<size_t>(A.n);
    std::vector<double> b0 = random_vector(n, 22), b1 = random_vector(n, 23);
    std::vector<double> B(b0);
    B.insert(B.end(), b1.begin(), b1.end());
    std::vector<double> X(2 * n, 0.0), x0(n, 0.0), x1(n, 0.0);

    SparseCholeskySolver s;
    s.set_A(A.values.data(), A.colind.data(), A.rowptr.data(), A.n, A.nnz());
    s.set_b(B.data(), A.n, 2);
    s.set_x(X.data(), A.n, 2);
    s.analyze();
    s.factorize();
    s.solve();
    // The same factor, one column at a time.
    s.set_b(b0.data(), A.n, 1);
    s.set_x(x0.data(), A.n, 1);
    s.solve();
    s.set_b(b1.data(), A.n, 1);
    s.set_x(x1.data(), A.n, 1);
    s.solve();
    wait_for(s);

    for (size_t i = 0; i < n; ++i) {
        EXPECT_DOUBLE_EQ(X[i], x0[i]);
        EXPECT_DOUBLE_EQ(X[n + i], x1[i]);
    }
    expect_close(x0, dense_solve(A, b0), 1e-10);
    expect_close(x1, dense_solve(A, b1), 1e-10);
}

TEST(SparseCholeskySolver, RefactorisesUnderOneAnalysis) {
    // Same pattern, new values in a new array, new pattern afterwards.
    LowerCsr A1 = random_spd(200, 5, 0.3, 31);
    LowerCsr A2 = A1;
    std::mt19937_64 rng(32);
    for (double& v : A2.values) v *= std::uniform_real_distribution<double>(0.5, 1.5)(rng);
    for (int r = 0; r < A2.n; ++r) A2.values[A2.rowptr[r + 1] - 1] += 10.0;  // diagonal entries are last
    LowerCsr A3 = random_spd(150, 6, 0.3, 33);
    std::vector<double> b = random_vector(200, 34), x(200, 0.0);

    SparseCholeskySolver s;
    s.set_A(A1.values.data(), A1.colind.data(), A1.rowptr.data(), A1.n, A1.nnz());
    s.set_b(b.data(), 200, 1);
    s.set_x(x.data(), 200, 1);
    s.reorder();
    s.symfac();
    s.factorize();
    s.solve();
    wait_for(s);
    expect_close(x, dense_solve(A1, b), 1e-10);

    s.set_A(A2.values.data(), A2.colind.data(), A2.rowptr.data(), A2.n, A2.nnz());
    s.factorize();
    s.solve();
    wait_for(s);
    expect_close(x, dense_solve(A2, b), 1e-10);

    std::vector<double> b3 = random_vector(150, 35), x3(150, 0.0);
    s.set_A(A3.values.data(), A3.colind.data(), A3.rowptr.data(), A3.n, A3.nnz());
    s.set_b(b3.data(), 150, 1);
    s.set_x(x3.data(), 150, 1);
    s.analyze();
    s.factorize();
    s.solve();
    wait_for(s);
    expect_close(x3, dense_solve(A3, b3), 1e-10);
}

TEST(SparseCholeskySolver, RebindingEveryStepKeepsOneDescriptorPerSlot) {
    // The Newton loop's pattern: bind all three slots every step, analyse
    // only when the pattern changes, solve with two right-hand sides.
    const int matrices_before = live_matrix_count();
    const int streams_before = velmora::host_runtime::live_stream_count();
    {
        SparseCholeskySolver s;
        LowerCsr A = random_spd(60, 4, 0.5, 41);
        const size_t n = static_cast<size_t>(A.n);
        for (int step = 0; step < 150; ++step) {
            if (step % 30 == 0) A = random_spd(60, 4, 0.5, 41 + step);
            for (int r = 0; r < A.n; ++r) A.values[A.rowptr[r + 1] - 1] += 0.01;  // new values, same pattern
            std::vector<double> B = random_vector(2 * n, 500 + step), X(2 * n, 0.0);
            s.set_A(A.values.data(), A.colind.data(), A.rowptr.data(), A.n, A.nnz());
            s.set_b(B.data(), A.n, 2);
            s.set_x(X.data(), A.n, 2);
            ASSERT_EQ(live_matrix_count(), matrices_before + 3);
            if (step % 30 == 0) {
                s.reorder();
                s.symfac();
            }
            s.factorize();
            s.solve();
            wait_for(s);  // B and X go at the end of the step
            if (step % 7 == 0) {
                std::vector<double> b1(B.begin() + n, B.end()), x1(X.begin() + n, X.end());
                expect_close(x1, dense_solve(A, b1), 1e-10);
            }
        }
    }
    EXPECT_EQ(live_matrix_count(), matrices_before);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), streams_before);
}

// The cuDSS handle is made once per process and device and reused by later
// solvers (also from other threads); everything else goes with the solver.
TEST(SparseCholeskySolver, DestroyedUnboundReleasesEverythingButTheSharedHandle) {
    { SparseCholeskySolver warm_up; }
    const int handles = live_handle_count(), configs = live_config_count(), datas = live_data_count();
    const int matrices = live_matrix_count(), streams = velmora::host_runtime::live_stream_count();
    std::thread([] { SparseCholeskySolver other_thread; }).join();
    EXPECT_EQ(live_handle_count(), handles);
    {
        SparseCholeskySolver s;
        EXPECT_EQ(live_handle_count(), handles);
        EXPECT_EQ(live_config_count(), configs + 1);
        EXPECT_EQ(live_data_count(), datas + 1);
        EXPECT_EQ(velmora::host_runtime::live_stream_count(), streams + 1);
        EXPECT_EQ(s.A, nullptr);
    }
    EXPECT_EQ(live_handle_count(), handles);
    EXPECT_EQ(live_config_count(), configs);
    EXPECT_EQ(live_data_count(), datas);
    EXPECT_EQ(live_matrix_count(), matrices);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), streams);
}

// Not positive definite: the phases succeed and the solution is NaN; a later
// factorisation of positive definite values under the same analysis recovers.
class SparseCholeskyNotSpd : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SparseCholeskyNotSpd, SolutionIsNanThenRecovers) {
    const RandomCase c = GetParam();
    LowerCsr good = random_spd(c.n, c.per_row, 0.1, 51 + c.n);
    LowerCsr bad = good;
    // A negative diagonal entry half way down: indefinite, nonzero pivots.
    bad.values[bad.rowptr[c.n / 2 + 1] - 1] = -bad.values[bad.rowptr[c.n / 2 + 1] - 1];
    std::vector<double> b = random_vector(c.n, 52), x(c.n, 0.0);

    SparseCholeskySolver s;
    s.set_A(bad.values.data(), bad.colind.data(), bad.rowptr.data(), bad.n, bad.nnz());
    s.set_b(b.data(), c.n, 1);
    s.set_x(x.data(), c.n, 1);
    s.analyze();
    s.factorize();
    s.solve();
    wait_for(s);
    EXPECT_TRUE(all_nan(x));
    // The breakdown is reported by the data query only: the row of the first
    // pivot that was not positive (1-based, in the factor's ordering).
    int info = 0;
    size_t written = 0;
    ASSERT_EQ(cudssDataGet(s.handle, s.data, CUDSS_DATA_INFO, &info, sizeof(info), &written), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(written, sizeof(int));
    EXPECT_GE(info, 1);
    EXPECT_LE(info, c.n);

    s.set_A(good.values.data(), good.colind.data(), good.rowptr.data(), good.n, good.nnz());
    s.factorize();
    s.solve();
    wait_for(s);
    expect_close(x, dense_solve(good, b), 1e-10);
    ASSERT_EQ(cudssDataGet(s.handle, s.data, CUDSS_DATA_INFO, &info, sizeof(info), &written), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(info, 0);
}

INSTANTIATE_TEST_SUITE_P(SimplicialAndSupernodal, SparseCholeskyNotSpd,
                         ::testing::Values(RandomCase{2, 1}, RandomCase{50, 3}, RandomCase{600, 300}), case_name);

// The status read is the solve's one wait: work queued behind the solve on
// the solver's stream (here a copy of the solution) is complete when it
// returns, without another synchronisation (on the emulated target the copy
// runs only at one). Not positive definite: false, and x becomes NaN.
class SparseCholeskyStatusRead : public ::testing::TestWithParam<bool> {};

TEST_P(SparseCholeskyStatusRead, CompletesWorkQueuedBehindTheSolveInOneWait) {
    const bool spd = GetParam();
    const int n = 40;
    LowerCsr A = random_spd(n, 3, 0.1, 71);
    if (!spd) A.values[A.rowptr[n / 2 + 1] - 1] = -A.values[A.rowptr[n / 2 + 1] - 1];
    std::vector<double> b = random_vector(n, 72), x(n, 0.0), copy(n, -1.0);
    SparseCholeskySolver s;
    s.set_A(A.values.data(), A.colind.data(), A.rowptr.data(), A.n, A.nnz());
    s.set_b(b.data(), n, 1);
    s.set_x(x.data(), n, 1);
    s.analyze();
    s.factorize();
    s.solve_async();
    ASSERT_EQ(cudaMemcpyAsync(copy.data(), x.data(), n * sizeof(double), cudaMemcpyDeviceToDevice, s.stream),
              cudaSuccess);
    const velmora::host_runtime::WaitCounts before = velmora::host_runtime::wait_counts();
    const bool solved = s.check_solution();
    const velmora::host_runtime::WaitCounts after = velmora::host_runtime::wait_counts();
    EXPECT_EQ(solved, spd);
    EXPECT_EQ((after.stream_syncs + after.event_syncs + after.device_syncs + after.blocking_copies) -
                  (before.stream_syncs + before.event_syncs + before.device_syncs + before.blocking_copies),
              1u);
    if (spd) {
        expect_close(copy, dense_solve(A, b), 1e-10);
    } else {
        for (double v : copy) EXPECT_NE(v, -1.0);  // the copy ran
        wait_for(s);
        EXPECT_TRUE(all_nan(x));
    }
}

INSTANTIATE_TEST_SUITE_P(SpdAndNot, SparseCholeskyStatusRead, ::testing::Bool());

// factorize before any analysis: the stand-in returns INVALID_VALUE (3).
void factorize_without_analysis() {
    LowerCsr A = random_spd(4, 1, 1.0, 61);
    std::vector<double> b(4, 1.0), x(4);
    SparseCholeskySolver s;
    s.set_A(A.values.data(), A.colind.data(), A.rowptr.data(), A.n, A.nnz());
    s.set_b(b.data(), 4, 1);
    s.set_x(x.data(), 4, 1);
    s.factorize();
}

// A failing call throws the checked call's text instead of ending the
// process; the solver it leaves is destroyed without a second error.
TEST(SparseCholeskySolverErrors, FailingCallThrowsCudssErrorNamingTheCall) {
    try {
        factorize_without_analysis();
        FAIL() << "factorize without an analysis returned";
    } catch (const velmora::CudssError& e) {
        EXPECT_EQ(e.status(), 3);
        EXPECT_TRUE(::testing::internal::RE::FullMatch(e.what(), "cuDSS Error at src/core/linsolve\\.cpp:[0-9]+: 3"))
            << e.what();
    }
    // The process goes on: the next solver works.
    LowerCsr A = random_spd(6, 2, 1.0, 62);
    std::vector<double> b(6, 1.0), x(6);
    {
        SparseCholeskySolver s;
        s.set_A(A.values.data(), A.colind.data(), A.rowptr.data(), A.n, A.nnz());
        s.set_b(b.data(), 6, 1);
        s.set_x(x.data(), 6, 1);
        s.analyze();
        s.factorize();
        s.solve();
    }
    expect_close(x, dense_solve(A, b), 1e-10);
}

// The checked-call message names the file from the project root, whatever
// machine built it, and is the exception's whole text.
TEST(SparseCholeskySolverErrors, FailingCudaCallNamesProjectRelativeFile) {
    const int line = __LINE__ + 2;
    try {
        CUDA_CHECK(cudaSetDevice(-1));
        FAIL() << "cudaSetDevice(-1) returned";
    } catch (const velmora::CudaError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "CUDA Error at tests/cpp/platform/test_cudss_stub.cpp:" + std::to_string(line) +
                      ": invalid device ordinal");
        EXPECT_EQ(e.code(), cudaErrorInvalidDevice);
    }
}

}  // namespace
