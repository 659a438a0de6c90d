#include "python/solvers_numpy.h"

#include <stdexcept>
#include <vector>

#include "python/frontend_common.h"
#include "solvers.h"

namespace velmora::numpy_frontend {

namespace {

using frontend::Problem;

frontend::Shapes shapes_of(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b) {
    frontend::Shapes s;
    s.M_dims = M.ndim();
    if (s.M_dims == 2) {
        s.rows = M.shape(0);
        s.cols = M.shape(1);
    }
    s.a_dims = a.ndim();
    if (s.a_dims == 1) s.a_len = a.shape(0);
    s.b_dims = b.ndim();
    if (s.b_dims == 1) s.b_len = b.shape(0);
    return s;
}

// The initial point, if given: any array-like NumPy turns into float64,
// copied element by element (a strided view is read as it stands).
std::vector<double> read_x0(const py::kwargs& kwargs, const Problem& p) {
    if (!kwargs.contains("x0")) return {};
    py::object np = py::module_::import("numpy");
    py::array arr = np.attr("asarray")(kwargs["x0"], py::arg("dtype") = "float64");
    const py::ssize_t len = static_cast<py::ssize_t>(p.total());
    if (arr.ndim() != 1 || arr.shape(0) != len) throw std::runtime_error("x0 must be a 1D array of length n + m");
    auto view = py::array_t<double>(arr).unchecked<1>();
    std::vector<double> x0(static_cast<size_t>(len));
    for (py::ssize_t k = 0; k < len; ++k) x0[static_cast<size_t>(k)] = view(k);
    return x0;
}

const double* data_or_null(const std::vector<double>& v) { return v.empty() ? nullptr : v.data(); }

// The steps after the checks, shared by both solvers: result arrays, the core
// call on the support, the dictionary and the report.
py::dict solve(const char* name, const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg,
               double tol, int max_iter, int verbose, const Problem& p, const std::vector<double>& x0,
               const frontend::CoreCall& core) {
    py::array_t<double> plan({static_cast<py::ssize_t>(p.n), static_cast<py::ssize_t>(p.m)});
    py::array_t<double> dual(static_cast<py::ssize_t>(p.total()));
    int niter = 0;
    frontend::solve_on_support(M.data(), a.data(), b.data(), data_or_null(x0), p, plan.mutable_data(),
                               dual.mutable_data(), &niter, core);
    py::dict out = frontend::result_dict(niter, plan, dual);
    if (verbose > 0) frontend::print_report(name, p, reg, tol, max_iter, niter);
    return out;
}

}  // namespace

py::dict sinkhorn_bcd(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg, double tol,
                      int max_iter, int verbose, const py::kwargs& kwargs) {
    const Problem p = frontend::check_shapes(shapes_of(M, a, b), "array");
    const std::vector<double> x0 = read_x0(kwargs, p);
    frontend::check_numbers(M.data(), a.data(), b.data(), reg, data_or_null(x0), p);
    return solve("sinkhorn_bcd", M, a, b, reg, tol, max_iter, verbose, p, x0,
                 [&](const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* it,
                     const double* x0c, double* d) {
                     cuda_sinkhorn_bcd(Mc, ac, bc, P, reg, max_iter, tol, n, m, it, x0c, d, false, false);
                 });
}

py::dict sinkhorn_splr(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg, double tol,
                       int max_iter, int verbose, const py::kwargs& kwargs) {
    const Problem p = frontend::check_shapes(shapes_of(M, a, b), "array");
    const std::vector<double> x0 = read_x0(kwargs, p);
    const frontend::SplrOptions o = frontend::read_splr_options(kwargs, p);
    frontend::check_numbers(M.data(), a.data(), b.data(), reg, data_or_null(x0), p);
    return solve("sinkhorn_splr", M, a, b, reg, tol, max_iter, verbose, p, x0,
                 [&](const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* it,
                     const double* x0c, double* d) {
                     cuda_sinkhorn_splr(Mc, ac, bc, P, reg, max_iter, tol, n, m, it, o.density, o.shift,
                                        o.sparsity_pattern_cycle, o.candidate_sinkhorn_iter, verbose, x0c, d, false,
                                        false);
                 });
}

}  // namespace velmora::numpy_frontend
