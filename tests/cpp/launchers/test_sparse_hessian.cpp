// Launchers of the sparse Hessian pipeline against references written here:
// the parts the Python test entry cannot reach (the value refresh, the dual
// normalisation, problems past the int32 position range, obj_grad_kernel's
// 256-block cap) and the flags of launch_T_objfn_grad.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/ot_math.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

namespace {

// A device array filled from / read back to host vectors.
template <typename T>
class DeviceArray {
public:
    explicit DeviceArray(size_t count) : count_(count) {
        CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&ptr_), std::max<size_t>(count, 1) * sizeof(T)));
    }
    explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    ~DeviceArray() { cudaFree(ptr_); }

    void upload(const std::vector<T>& host) {
        CUDA_CHECK(cudaMemcpy(ptr_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
    }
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

class MappedPartials {
public:
    MappedPartials() { CUDA_CHECK(cudaHostAlloc(reinterpret_cast<void**>(&ptr_), 4096, cudaHostAllocMapped)); }
    ~MappedPartials() { cudaFreeHost(ptr_); }
    double* get() const { return ptr_; }

private:
    double* ptr_ = nullptr;
};

struct Problem {
    int n, m;
    double reg;
    std::vector<double> gamma, M, ab;  // gamma = alpha | beta, ab = a | b
};

Problem random_problem(int n, int m, unsigned seed, double reg = 0.1) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Problem p{n, m, reg, {}, {}, {}};
    p.M.resize(static_cast<size_t>(n) * m);
    for (double& x : p.M) x = unit(rng);
    p.gamma.resize(static_cast<size_t>(n) + m);
    for (double& x : p.gamma) x = 0.1 * (unit(rng) - 0.5);
    p.ab.resize(static_cast<size_t>(n) + m);
    for (double& x : p.ab) x = 0.2 + unit(rng);
    return p;
}

// Dense reference of the plan and everything derived from it, in long double.
struct Reference {
    std::vector<double> T, rowsums, colsums, grad;
    double objfn, gnorm;
};

Reference reference(const Problem& p) {
    const int n = p.n, m = p.m;
    Reference r;
    r.T.resize(static_cast<size_t>(n) * m);
    std::vector<long double> rows(n, 0.0L), cols(m, 0.0L);
    long double mass = 0.0L, dot = 0.0L;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) {
            const size_t e = static_cast<size_t>(i) * m + j;
            const double t = std::exp((p.gamma[i] + p.gamma[n + j] - p.M[e]) / p.reg);
            r.T[e] = t;
            rows[i] += t;
            cols[j] += t;
            mass += t;
        }
    }
    for (size_t k = 0; k < p.gamma.size(); ++k) dot += static_cast<long double>(p.gamma[k]) * p.ab[k];
    r.rowsums.assign(rows.begin(), rows.end());
    r.colsums.assign(cols.begin(), cols.end());
    long double gsq = 0.0L;
    for (int k = 0; k < n + m - 1; ++k) {
        const long double g = (k < n ? rows[k] : cols[k - n]) - p.ab[k];
        r.grad.push_back(static_cast<double>(g));
        gsq += g * g;
    }
    r.objfn = static_cast<double>(p.reg * mass - dot);
    r.gnorm = static_cast<double>(std::sqrt(gsq));
    return r;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rtol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        ASSERT_NEAR(got[k], want[k], rtol * std::max(1.0, std::abs(want[k]))) << what << "[" << k << "]";
}

// Device state of one problem, laid out as the SPLR solver lays it out.
struct Workspace {
    const Problem& p;
    long long Te, Hsize, capacity;
    DeviceArray<double> gamma, M, ab, T_scratch, grad, val;
    DeviceArray<long long> Hflatind;
    DeviceArray<int> colind, rowptr;
    MappedPartials partials;
    double objfn = 0.0, gnorm = 0.0;

    Workspace(const Problem& problem, int Kmax)
        : p(problem),
          Te(static_cast<long long>(p.n) * (p.m - 1)),
          Hsize(static_cast<long long>(p.n) + p.m - 1),
          capacity(kept_offdiagonal_count(Kmax, p.n, p.m) + Hsize),
          gamma(p.gamma),
          M(p.M),
          ab(p.ab),
          T_scratch(p.n + p.m + Te),
          grad(Hsize),
          val(capacity),
          Hflatind(capacity),
          colind(capacity),
          rowptr(Hsize + 1) {}

    void evaluate(bool store_T = true, bool with_gnorm = true) {
        launch_T_objfn_grad(gamma.get(), M.get(), ab.get(), p.reg, p.n, p.m, store_T, with_gnorm, grad.get(), objfn,
                            gnorm, T_scratch.get(), stored_values(), partials.get(), cudaStreamPerThread);
    }
    void sphess(double shift, int K, bool reuse) {
        launch_sphess(gamma.get(), M.get(), T_scratch.get(), stored_values(), p.reg, shift, p.n, p.m, K, val.get(),
                      Hflatind.get(), colind.get(), rowptr.get(), reuse, cudaStreamPerThread);
        CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    }
    // The stored plan entries follow the sums in T_scratch here.
    double* stored_values() { return T_scratch.get() + p.n + p.m; }
    std::vector<double> rowsums() const { return T_scratch.download(p.n); }
    std::vector<double> colsums() const {
        auto all = T_scratch.download(p.n + p.m);
        return {all.begin() + p.n, all.end()};
    }
    std::vector<double> Tvalues() const {
        auto all = T_scratch.download(p.n + p.m + Te);
        return {all.begin() + p.n + p.m, all.end()};
    }
};

// ----------------------------------------------------------- evaluation

struct Shape {
    int n, m;
};

class Evaluation : public ::testing::TestWithParam<Shape> {};

TEST_P(Evaluation, MatchesDenseReference) {
    const auto [n, m] = GetParam();
    const Problem p = random_problem(n, m, 17u * n + m);
    const Reference ref = reference(p);
    Workspace w(p, 1);
    w.evaluate();

    expect_close(w.rowsums(), ref.rowsums, 1e-12, "Trowsums");
    expect_close(w.colsums(), ref.colsums, 1e-12, "Tcolsums");
    expect_close(w.grad.download(), ref.grad, 1e-11, "grad");
    const double mass = std::accumulate(ref.rowsums.begin(), ref.rowsums.end(), 0.0);
    EXPECT_NEAR(w.objfn, ref.objfn, 1e-12 * (mass * p.reg + std::abs(ref.objfn)));
    EXPECT_NEAR(w.gnorm, ref.gnorm, 1e-11 * std::max(1.0, ref.gnorm));

    const auto values = w.Tvalues();
    for (long long i = 0; i < n; ++i) {
        for (long long j = 0; j < m - 1; ++j) {
            const long long c = i * (m - 1) + j;
            ASSERT_EQ(velmora::plan_entry_position(c, n, m), (n + j) * w.Hsize + i) << "entry " << i << "," << j;
            ASSERT_NEAR(values[c], ref.T[i * m + j], 1e-14 * ref.T[i * m + j]);
        }
    }
}

// Shapes around one warp (32 columns) and one T_fused block (8 rows), m = 1,
// and n + m past 65280, where obj_grad_kernel keeps 256 blocks and each
// thread takes several entries.
INSTANTIATE_TEST_SUITE_P(Shapes, Evaluation,
                         ::testing::Values(Shape{1, 1}, Shape{1, 7}, Shape{9, 1}, Shape{8, 32}, Shape{33, 65},
                                           Shape{65, 33}, Shape{300, 2}, Shape{70001, 3}),
                         [](const auto& info) {
                             return std::to_string(info.param.n) + "x" + std::to_string(info.param.m);
                         });

TEST(Evaluation, FlagsLeaveTheirOutputsAlone) {
    const Problem p = random_problem(21, 13, 5);
    Workspace w(p, 1);
    w.evaluate(true, true);
    const double objfn = w.objfn, gnorm = w.gnorm;
    const auto grad = w.grad.download();
    const auto rowsums = w.rowsums();

    // Sentinels in the stored plan and in gnorm.
    const std::vector<double> marker_values(w.Te, -1.0);
    std::vector<double> scratch = w.T_scratch.download();
    std::copy(marker_values.begin(), marker_values.end(), scratch.begin() + p.n + p.m);
    w.T_scratch.upload(scratch);
    w.gnorm = -3.0;

    w.evaluate(false, false);
    EXPECT_EQ(w.Tvalues(), marker_values);
    EXPECT_EQ(w.gnorm, -3.0);
    EXPECT_NEAR(w.objfn, objfn, 1e-14 * std::abs(objfn));
    expect_close(w.grad.download(), grad, 1e-14, "grad");
    expect_close(w.rowsums(), rowsums, 1e-14, "Trowsums");
}

// ----------------------------------------------------- sparse Hessian

// CSR of a sorted position list, computed here.
void expect_csr_of(const std::vector<long long>& positions, const std::vector<int>& colind,
                   const std::vector<int>& rowptr, long long Hsize) {
    std::vector<int> expected_rowptr(Hsize + 1, 0);
    for (size_t k = 0; k < positions.size(); ++k) {
        ASSERT_EQ(colind[k], positions[k] % Hsize) << k;
        ++expected_rowptr[positions[k] / Hsize + 1];
    }
    for (long long r = 0; r < Hsize; ++r) expected_rowptr[r + 1] += expected_rowptr[r];
    EXPECT_EQ(rowptr, expected_rowptr);
}

struct SphessCase {
    int n, m, K;
};

class SparseHessian : public ::testing::TestWithParam<SphessCase> {};

TEST_P(SparseHessian, NewPatternThenRefresh) {
    const auto [n, m, K] = GetParam();
    const double shift = 0.125;
    Problem p = random_problem(n, m, 3u * n + 7u * m + K);
    Workspace w(p, K);
    const int Ks = kept_offdiagonal_count(K, n, m);
    const size_t nnz = static_cast<size_t>(Ks) + w.Hsize;

    w.evaluate();
    const auto Tvalues = w.Tvalues();
    const auto rowsums = w.rowsums();
    const auto colsums = w.colsums();
    w.sphess(shift, K, false);
    const auto val = w.val.download(nnz);
    const auto positions = w.Hflatind.download(nnz);
    const auto colind = w.colind.download(nnz);
    const auto rowptr = w.rowptr.download();

    // The pattern: sorted, every diagonal, and Ks plan entries none smaller
    // than an entry left out, each with its stored value.
    ASSERT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    ASSERT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());
    std::vector<double> taken, left;
    std::vector<bool> chosen(w.Te, false);
    for (size_t k = 0; k < nnz; ++k) {
        const long long row = positions[k] / w.Hsize, col = positions[k] % w.Hsize;
        if (row == col) {
            EXPECT_EQ(val[k], (row < n ? rowsums[row] : colsums[row - n]) + shift);
            continue;
        }
        ASSERT_GE(row, n);
        ASSERT_LT(col, n);
        const long long c = col * (m - 1) + (row - n);
        ASSERT_EQ(velmora::plan_entry_position(c, n, m), positions[k]);
        EXPECT_EQ(val[k], Tvalues[c]);
        chosen[c] = true;
        taken.push_back(val[k]);
    }
    ASSERT_EQ(taken.size(), static_cast<size_t>(Ks));
    for (long long c = 0; c < w.Te; ++c)
        if (!chosen[c]) left.push_back(Tvalues[c]);
    if (!taken.empty() && !left.empty())
        EXPECT_LE(*std::max_element(left.begin(), left.end()), *std::min_element(taken.begin(), taken.end()));
    expect_csr_of(positions, colind, rowptr, w.Hsize);

    // A refresh at the same iterate reproduces every value exactly and
    // rebuilds the same CSR indices.
    w.evaluate(false);
    w.sphess(shift, K, true);
    EXPECT_EQ(w.val.download(nnz), val);
    EXPECT_EQ(w.Hflatind.download(nnz), positions);
    EXPECT_EQ(w.colind.download(nnz), colind);
    EXPECT_EQ(w.rowptr.download(), rowptr);

    // At a new iterate the refreshed values are those a new evaluation
    // stores at the same positions, and the new marginals plus shift.
    for (double& g : p.gamma) g += 0.01;
    p.gamma[0] -= 0.03;
    w.gamma.upload(p.gamma);
    w.evaluate();
    const auto Tvalues2 = w.Tvalues();
    const auto rowsums2 = w.rowsums();
    const auto colsums2 = w.colsums();
    w.sphess(shift, K, true);
    const auto val2 = w.val.download(nnz);
    for (size_t k = 0; k < nnz; ++k) {
        const long long row = positions[k] / w.Hsize, col = positions[k] % w.Hsize;
        const double want = row == col ? (row < n ? rowsums2[row] : colsums2[row - n]) + shift
                                       : Tvalues2[col * (m - 1) + (row - n)];
        ASSERT_EQ(val2[k], want) << std::hexfloat << val2[k] << " vs " << want << " entry " << k << " at (" << row << ", " << col << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseHessian,
                         ::testing::Values(SphessCase{2, 3, 2}, SphessCase{9, 1, 5}, SphessCase{40, 33, 0},
                                           SphessCase{40, 33, 100}, SphessCase{33, 40, 40 * 33},
                                           SphessCase{120, 70, 4000}),
                         [](const auto& info) {
                             return std::to_string(info.param.n) + "x" + std::to_string(info.param.m) + "_K" +
                                    std::to_string(info.param.K);
                         });

// The host selection splits its work into chunks for the threads it asks
// for; OpenMP may grant fewer (a thread limit, a dynamic team, a call from
// inside another parallel region, as here). The result must not change.
// Large enough to be shared out, and K beyond half of the entries.
TEST(SparseHessian, SameResultInsideASingleThreadTeam) {
    const int n = 300, m = 180, K = 40000;
    Problem p = random_problem(n, m, 99u);
    Workspace w(p, K);
    const size_t nnz = static_cast<size_t>(kept_offdiagonal_count(K, n, m)) + w.Hsize;
    w.evaluate();
    w.sphess(0.0, K, false);
    const auto val = w.val.download(nnz);
    const auto positions = w.Hflatind.download(nnz);

    // One thread of an active two-thread region runs the launcher; nested
    // regions are off, so its own parallel regions get a team of one.
    w.evaluate();
#pragma omp parallel num_threads(2)
#pragma omp single
    w.sphess(0.0, K, false);
    EXPECT_EQ(w.Hflatind.download(nnz), positions);
    EXPECT_EQ(w.val.download(nnz), val);
}

TEST(CsrConversion, WorkedExample) {
    // n = 2, m = 3 (Hsize = 4), Ks = 2.
    DeviceArray<long long> positions(std::vector<long long>{0, 5, 8, 10, 13, 15});
    DeviceArray<int> colind(6), rowptr(5), row_counts(4);
    launch_csr_conversion(positions.get(), colind.get(), rowptr.get(), row_counts.get(), 2, 2, 3, cudaStreamPerThread);
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    EXPECT_EQ(row_counts.download(), (std::vector<int>{1, 1, 2, 2}));
    EXPECT_EQ(rowptr.download(), (std::vector<int>{0, 1, 2, 4, 6}));
    EXPECT_EQ(colind.download(), (std::vector<int>{0, 1, 0, 2, 1, 3}));
}

// n + m - 1 = 50001: positions reach 2.5e9, past int32. The 64-bit
// positions keep the pattern and the CSR indices right.
TEST(SparseHessian, PositionsBeyondInt32) {
    const int n = 50000, m = 2, K = 4;
    Problem p = random_problem(n, m, 99);
    // Make rows 10, 20, 30, 40 carry the largest plan entries of column 0.
    for (int i = 0; i < n; ++i) p.M[static_cast<size_t>(i) * m] = 0.5 + 0.5 * (i % 97) / 97.0;
    for (int i : {10, 20, 30, 40}) p.M[static_cast<size_t>(i) * m] = 0.0;
    Workspace w(p, K);
    w.evaluate();
    const long long last = velmora::plan_entry_position(n - 1, n, m);
    EXPECT_EQ(last, static_cast<long long>(n) * w.Hsize + (n - 1));
    EXPECT_GT(last, static_cast<long long>(INT_MAX));

    w.sphess(0.0, K, false);
    const size_t nnz = K + w.Hsize;
    const auto positions = w.Hflatind.download(nnz);
    const auto colind = w.colind.download(nnz);
    const auto rowptr = w.rowptr.download();
    // Rows 0..n-1 hold their diagonal; row n holds columns 10, 20, 30, 40 and n.
    for (int r = 0; r <= n; ++r) ASSERT_EQ(rowptr[r], r);
    EXPECT_EQ(rowptr[n + 1], n + 1 + K);
    EXPECT_EQ(std::vector<int>(colind.begin() + n, colind.end()), (std::vector<int>{10, 20, 30, 40, n}));
    for (int k = 0; k < n; ++k) ASSERT_EQ(colind[k], k);
    EXPECT_EQ(positions[n], static_cast<long long>(n) * w.Hsize + 10);
    EXPECT_EQ(positions.back(), w.Hsize * w.Hsize - 1);
}

// --------------------------------------------------------- shift_gamma

TEST(ShiftGamma, WorkedExample) {
    DeviceArray<double> gamma(std::vector<double>{1.0, 2.0, 5.0, 3.0});
    shift_gamma(gamma.get(), 2, 2, cudaStreamPerThread);
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    EXPECT_EQ(gamma.download(), (std::vector<double>{4.0, 5.0, 2.0, 0.0}));
}

TEST(ShiftGamma, SingleEntryIsZeroedAndZeroLastIsANoOp) {
    DeviceArray<double> one(std::vector<double>{7.5});
    shift_gamma(one.get(), 1, 0, cudaStreamPerThread);
    const std::vector<double> v{1.5, -2.0, 3.25, 0.0};
    DeviceArray<double> zero_last(v);
    shift_gamma(zero_last.get(), 1, 3, cudaStreamPerThread);
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    EXPECT_EQ(one.download(), std::vector<double>{0.0});
    EXPECT_EQ(zero_last.download(), v);
}

// More entries than 256 blocks of 256 threads cover: threads loop.
TEST(ShiftGamma, KeepsEveryPairSumOnALongVector) {
    const int n = 40000, m = 30001;
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> dist(-3.0, 3.0);
    std::vector<double> g(static_cast<size_t>(n) + m);
    for (double& x : g) x = dist(rng);
    DeviceArray<double> gamma(g);
    shift_gamma(gamma.get(), n, m, cudaStreamPerThread);
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    const auto h = gamma.download();
    const double last = g.back();
    EXPECT_EQ(h.back(), 0.0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(h[i], g[i] + last) << i;
    for (int j = 0; j < m - 1; ++j) ASSERT_EQ(h[n + j], g[n + j] - last) << j;
}

}  // namespace
