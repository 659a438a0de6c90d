// PyTorch front-ends of the solvers: tensors of any dtype on any device are
// brought to contiguous float64 tensors on the working device (see
// working_device.h), the core is called with pointers into them, and the
// results come back in the dtype (float64 for integer and boolean M), device
// and layout of M.
#pragma once

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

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
                  frontend::Tol tol, frontend::MaxIter max_iter);

}  // namespace velmora::torch_frontend
