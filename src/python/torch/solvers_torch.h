// PyTorch front-ends of the solvers: tensors of any dtype on any device are
// brought to contiguous float64 tensors on the working device (see
// working_device.h), the core is called with pointers into them, and the
// results come back in the dtype (float64 for integer and boolean M), device
// and layout of M.
#pragma once

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/problem.h"
#include "python/frontend_common.h"

namespace velmora::torch_frontend {

namespace py = pybind11;

py::dict torch_sinkhorn_bcd(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::Reg reg,
                            frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs);

py::dict torch_sinkhorn_splr(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::Reg reg,
                             frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs);

// The solvers' checks of M, a, b, reg, tol and max_iter, in their order and
// with their errors, for a caller that solves by other means (velmora.solve):
// a or b None stands for uniform weights, and weights that are not tensors
// are read with torch.as_tensor (as velmora.solve reads them). The balance of
// the masses is left to the caller. M is converted only when it is not a
// contiguous float64 tensor on the working device (after the memory check),
// to read its numbers; nothing is returned.
void check_inputs(const at::Tensor& M, const py::object& a, const py::object& b, frontend::Reg reg,
                  frontend::Tol tol, frontend::MaxIter max_iter, bool costs);

// velmora._gpu_torch.torch.Problem: the NumPy module's Problem for tensors.
// The inputs are converted and checked as the solvers do; results are
// tensors on the working device, in M's floating dtype (float64 for integer
// and boolean M).
class TorchProblem {
public:
    TorchProblem(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::Reg reg,
                 const py::object& unbalanced);
    void run_bcd(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol);
    void run_splr(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol,
                  const py::kwargs& kwargs);
    void set_dual(const at::Tensor& x);
    at::Tensor dual() const;
    at::Tensor plan();
    at::Tensor take_plan();
    py::dict info();
    int n() const { return p_.n; }
    int m() const { return p_.m; }
    py::object unbalanced() const { return frontend::marginals_object(marginals_); }

private:
    at::Tensor dual_working() const;  // float64, full length, on the working device
    at::Tensor checked_result(const at::Tensor& plan) const;  // plan() and take_plan()'s last guard
    frontend::Problem p_, s_;
    frontend::Support support_;
    double reg_ = 0.0;
    velmora::Marginals marginals_;
    at::TensorOptions options_, result_options_;
    at::Tensor M_, a_, b_, a_host_, b_host_, rows_, cols_;
    at::Tensor Ms_, as_host_, bs_host_;  // the problem on the support
    std::unique_ptr<velmora::TransportProblem> core_;
    mutable std::recursive_mutex busy_;  // see frontend::hold
};

}  // namespace velmora::torch_frontend
