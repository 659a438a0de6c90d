#include "python/solvers_numpy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers.h"

namespace velmora::numpy_frontend {

namespace {

// Checks shared by both solvers, in the order callers rely on: dimensions,
// then lengths against the shape of M.
struct Problem {
    int n = 0;
    int m = 0;
};

Problem check_shapes(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b) {
    if (M.ndim() != 2) throw std::runtime_error("M must be a 2D array");
    if (a.ndim() != 1 || b.ndim() != 1) throw std::runtime_error("a and b must be 1D arrays");
    const py::ssize_t rows = M.shape(0), cols = M.shape(1);
    if (a.shape(0) != rows || b.shape(0) != cols)
        throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
    if (rows == 0 || cols == 0) throw std::runtime_error("M must not be empty: n and m must both be at least 1");
    if (rows + cols > INT_MAX) throw std::runtime_error("M is too large: n + m must be below 2^31");
    return Problem{static_cast<int>(rows), static_cast<int>(cols)};
}

// The initial point, if given: any array-like NumPy turns into float64,
// copied element by element (a strided view is read as it stands).
std::vector<double> read_x0(const py::kwargs& kwargs, const Problem& p) {
    if (!kwargs.contains("x0")) return {};
    py::object np = py::module_::import("numpy");
    py::array arr = np.attr("asarray")(kwargs["x0"], py::arg("dtype") = "float64");
    const py::ssize_t len = static_cast<py::ssize_t>(p.n) + p.m;
    if (arr.ndim() != 1 || arr.shape(0) != len) throw std::runtime_error("x0 must be a 1D array of length n + m");
    auto view = py::array_t<double>(arr).unchecked<1>();
    std::vector<double> x0(static_cast<size_t>(len));
    for (py::ssize_t k = 0; k < len; ++k) x0[static_cast<size_t>(k)] = view(k);
    return x0;
}

// Numbers the solvers cannot turn into a meaningful answer. +inf costs are
// allowed: they forbid a pair.
void check_numbers(const double* M, const double* a, const double* b, double reg, const std::vector<double>& x0,
                   const Problem& p) {
    if (!(std::isfinite(reg) && reg > 0.0)) throw std::runtime_error("reg must be a finite number greater than 0");
    auto weights_ok = [](const double* w, int len, bool& any_positive) {
        any_positive = false;
        for (int k = 0; k < len; ++k) {
            if (!(w[k] >= 0.0) || std::isinf(w[k])) return false;
            any_positive = any_positive || w[k] > 0.0;
        }
        return true;
    };
    bool a_positive = false, b_positive = false;
    if (!weights_ok(a, p.n, a_positive) || !weights_ok(b, p.m, b_positive))
        throw std::runtime_error("a and b must contain only finite, non-negative weights");
    if (!a_positive || !b_positive) throw std::runtime_error("a and b must each have at least one positive weight");
    // A row or column with mass whose every pair (with mass on the other
    // side) is forbidden cannot be transported at all: no plan exists.
    std::vector<char> column_reachable(static_cast<size_t>(p.m), 0);
    bool every_row_reachable = true;
    for (int i = 0; i < p.n; ++i) {
        const double* row = M + static_cast<size_t>(i) * p.m;
        bool row_reachable = false;
        for (int j = 0; j < p.m; ++j) {
            if (std::isnan(row[j]) || row[j] == -INFINITY)
                throw std::runtime_error("M must not contain NaN or -inf (+inf is allowed and forbids a pair)");
            if (row[j] != INFINITY && a[i] > 0.0 && b[j] > 0.0) {
                row_reachable = true;
                column_reachable[j] = 1;
            }
        }
        every_row_reachable = every_row_reachable && (row_reachable || a[i] == 0.0);
    }
    bool every_column_reachable = true;
    for (int j = 0; j < p.m; ++j) every_column_reachable = every_column_reachable && (column_reachable[j] || b[j] == 0.0);
    if (!every_row_reachable || !every_column_reachable)
        throw std::runtime_error(
            "M forbids (+inf) every pair of a row or column with positive weight: no transport plan exists");
    // Entries of zero-weight rows and columns are not used (a solution's own
    // dual holds -inf there), so only the support must be finite.
    for (size_t k = 0; k < x0.size(); ++k) {
        const bool used = k < static_cast<size_t>(p.n) ? a[k] > 0.0 : b[k - p.n] > 0.0;
        if (used && !std::isfinite(x0[k]))
            throw std::runtime_error("x0 must contain only finite values where the weights are positive");
    }
}

using CoreCall = std::function<void(const double* M, const double* a, const double* b, double* P, int n, int m,
                                    int* niter, const double* x0, double* dual)>;

// Rows and columns of zero weight carry no mass: the problem is solved on the
// support and those rows and columns get zero plan entries and -inf
// potentials. Without zero weights the core sees the caller's arrays as they are.
void solve_on_support(const double* M, const double* a, const double* b, const std::vector<double>& x0,
                      const Problem& p, double* plan, double* dual, int* niter, const CoreCall& core) {
    std::vector<int> rows, cols;
    for (int i = 0; i < p.n; ++i)
        if (a[i] > 0.0) rows.push_back(i);
    for (int j = 0; j < p.m; ++j)
        if (b[j] > 0.0) cols.push_back(j);
    const double* x0_ptr = x0.empty() ? nullptr : x0.data();
    if (static_cast<int>(rows.size()) == p.n && static_cast<int>(cols.size()) == p.m) {
        core(M, a, b, plan, p.n, p.m, niter, x0_ptr, dual);
        return;
    }

    const int ns = static_cast<int>(rows.size()), ms = static_cast<int>(cols.size());
    std::vector<double> Ms(static_cast<size_t>(ns) * ms), as(ns), bs(ms), xs, Ps(Ms.size()), ds(ns + ms);
    for (int r = 0; r < ns; ++r) {
        const double* src = M + static_cast<size_t>(rows[r]) * p.m;
        double* dst = Ms.data() + static_cast<size_t>(r) * ms;
        for (int c = 0; c < ms; ++c) dst[c] = src[cols[c]];
        as[r] = a[rows[r]];
    }
    for (int c = 0; c < ms; ++c) bs[c] = b[cols[c]];
    if (!x0.empty()) {
        xs.resize(ns + ms);
        for (int r = 0; r < ns; ++r) xs[r] = x0[rows[r]];
        for (int c = 0; c < ms; ++c) xs[ns + c] = x0[p.n + cols[c]];
    }
    core(Ms.data(), as.data(), bs.data(), Ps.data(), ns, ms, niter, xs.empty() ? nullptr : xs.data(), ds.data());

    std::fill(plan, plan + static_cast<size_t>(p.n) * p.m, 0.0);
    for (int r = 0; r < ns; ++r) {
        double* dst = plan + static_cast<size_t>(rows[r]) * p.m;
        const double* src = Ps.data() + static_cast<size_t>(r) * ms;
        for (int c = 0; c < ms; ++c) dst[cols[c]] = src[c];
    }
    std::fill(dual, dual + p.n + p.m, -INFINITY);
    for (int r = 0; r < ns; ++r) dual[rows[r]] = ds[r];
    for (int c = 0; c < ms; ++c) dual[p.n + cols[c]] = ds[ns + c];
}

void print_report(const char* name, const Problem& p, double reg, double tol, int max_iter, int niter) {
    std::cout << name << " (CUDA implementation) completed" << std::endl;
    std::cout << "Input shape: [" << p.n << " x " << p.m << "]" << std::endl;
    std::cout << "Regularization parameter: " << reg << std::endl;
    std::cout << "Tolerance: " << tol << std::endl;
    std::cout << "Max iterations: " << max_iter << std::endl;
    std::cout << "Actual iterations: " << niter << std::endl;
    if (niter == max_iter) std::cout << "Warning: Maximum iterations reached without convergence" << std::endl;
}

py::dict result_dict(int niter, py::array plan, py::array dual) {
    py::dict out;
    out["niter"] = niter;
    out["plan"] = std::move(plan);
    out["dual"] = std::move(dual);
    return out;
}

// The SPLR options, read after x0 in this order. A value the binding cannot
// convert raises its cast error (a RuntimeError).
struct SplrOptions {
    double density;
    double shift;
    int sparsity_pattern_cycle;
    int candidate_sinkhorn_iter;
};

SplrOptions read_splr_options(const py::kwargs& kwargs, const Problem& p) {
    SplrOptions o{std::min(10.0 / static_cast<double>(std::min(p.n, p.m)), 1.0), 0.001, 30, 3};
    // Clamped to [0, 1] and [0, inf); NaN passes through (the core reads it as 0).
    if (kwargs.contains("density")) o.density = std::max(std::min(kwargs["density"].cast<double>(), 1.0), 0.0);
    if (kwargs.contains("shift")) {
        const double shift = kwargs["shift"].cast<double>();
        o.shift = shift < 0.0 ? 0.0 : shift;
    }
    if (kwargs.contains("sparsity_pattern_cycle"))
        o.sparsity_pattern_cycle = kwargs["sparsity_pattern_cycle"].cast<int>();
    if (kwargs.contains("candidate_sinkhorn_iter"))
        o.candidate_sinkhorn_iter = kwargs["candidate_sinkhorn_iter"].cast<int>();
    if (o.sparsity_pattern_cycle < 1) throw std::runtime_error("sparsity_pattern_cycle must be at least 1");
    return o;
}

}  // namespace

py::dict sinkhorn_bcd(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg, double tol,
                      int max_iter, int verbose, const py::kwargs& kwargs) {
    const Problem p = check_shapes(M, a, b);
    const std::vector<double> x0 = read_x0(kwargs, p);
    check_numbers(M.data(), a.data(), b.data(), reg, x0, p);

    py::array_t<double> plan({static_cast<py::ssize_t>(p.n), static_cast<py::ssize_t>(p.m)});
    py::array_t<double> dual(static_cast<py::ssize_t>(p.n) + p.m);
    int niter = 0;
    solve_on_support(M.data(), a.data(), b.data(), x0, p, plan.mutable_data(), dual.mutable_data(), &niter,
                     [&](const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* it,
                         const double* x0c, double* d) {
                         cuda_sinkhorn_bcd(Mc, ac, bc, P, reg, max_iter, tol, n, m, it, x0c, d, false, false);
                     });

    py::dict out = result_dict(niter, plan, dual);
    if (verbose > 0) print_report("sinkhorn_bcd", p, reg, tol, max_iter, niter);
    return out;
}

py::dict sinkhorn_splr(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg, double tol,
                       int max_iter, int verbose, const py::kwargs& kwargs) {
    const Problem p = check_shapes(M, a, b);
    const std::vector<double> x0 = read_x0(kwargs, p);
    const SplrOptions o = read_splr_options(kwargs, p);
    check_numbers(M.data(), a.data(), b.data(), reg, x0, p);

    py::array_t<double> plan({static_cast<py::ssize_t>(p.n), static_cast<py::ssize_t>(p.m)});
    py::array_t<double> dual(static_cast<py::ssize_t>(p.n) + p.m);
    int niter = 0;
    solve_on_support(M.data(), a.data(), b.data(), x0, p, plan.mutable_data(), dual.mutable_data(), &niter,
                     [&](const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* it,
                         const double* x0c, double* d) {
                         cuda_sinkhorn_splr(Mc, ac, bc, P, reg, max_iter, tol, n, m, it, o.density, o.shift,
                                            o.sparsity_pattern_cycle, o.candidate_sinkhorn_iter, verbose, x0c, d,
                                            false, false);
                     });

    py::dict out = result_dict(niter, plan, dual);
    if (verbose > 0) print_report("sinkhorn_splr", p, reg, tol, max_iter, niter);
    return out;
}

}  // namespace velmora::numpy_frontend
