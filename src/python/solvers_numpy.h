// NumPy front-ends of the solvers: argument checks, options, result
// dictionary and report. The core is called with host pointers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/problem.h"
#include "python/frontend_common.h"

namespace velmora::numpy_frontend {

namespace py = pybind11;

// M, a and b are any array-likes of real numbers; they are converted to
// float64 only after every check that needs their shapes alone.
py::dict sinkhorn_bcd(const py::object& M, const py::object& a, const py::object& b, frontend::Reg reg,
                      frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs);

py::dict sinkhorn_splr(const py::object& M, const py::object& a, const py::object& b, frontend::Reg reg,
                       frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs);

// The solvers' checks of M, a, b, reg, tol and max_iter, in their order and
// with their errors, for a caller that solves by other means (velmora.solve):
// a or b None stands for uniform weights. The balance of the masses is left
// to the caller. M is converted only when it is not C-contiguous float64
// (after the memory check), to read its numbers; nothing is returned.
void check_inputs(const py::object& M, const py::object& a, const py::object& b, frontend::Reg reg,
                  frontend::Tol tol, frontend::MaxIter max_iter, bool costs);

// (P 1, P^T 1, <P, M>) of a plan, in one pass over P and M (float64,
// C-contiguous, the same shape): the marginals and the linear value that
// velmora.solve returns.
py::tuple plan_summary(const py::array_t<double, py::array::c_style>& plan,
                       const py::array_t<double, py::array::c_style>& M);

// velmora._gpu_numpy.numpy.Problem: a problem checked and staged once (the
// checks and errors of the solvers, in their order), solved on the support of
// the weights by runs that continue from the current dual. The converted M
// is held by the problem; where host memory is device memory the core reads
// it in place, so it must not change while the problem lives.
class NumpyProblem {
public:
    NumpyProblem(const py::object& M, const py::object& a, const py::object& b, frontend::Reg reg,
                 const py::object& unbalanced);
    void run_bcd(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol);
    void run_splr(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol,
                  const py::kwargs& kwargs);
    void set_dual(const py::object& x);
    py::array_t<double> dual() const;
    py::array_t<double> plan();
    py::array_t<double> take_plan();
    py::dict info();
    int n() const { return p_.n; }
    int m() const { return p_.m; }
    py::object unbalanced() const { return frontend::marginals_object(marginals_); }

private:
    frontend::Problem p_, s_;  // the shape, and that of the support
    double reg_ = 0.0;
    velmora::Marginals marginals_;
    frontend::Support support_;
    py::array_t<double> M_, a_, b_;
    std::vector<double> Ms_, as_, bs_;  // the problem on the support, when it is not whole
    std::unique_ptr<velmora::TransportProblem> core_;
    mutable std::recursive_mutex busy_;  // see frontend::hold
};

}  // namespace velmora::numpy_frontend
