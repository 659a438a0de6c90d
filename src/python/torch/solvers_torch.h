// PyTorch front-ends of the solvers: tensors of any dtype on any device are
// brought to contiguous float64 tensors on the working device (see
// working_device.h), the core is called with pointers into them, and the
// results come back in the dtype, device and layout of M.
#pragma once

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

#include "python/frontend_common.h"

namespace velmora::torch_frontend {

namespace py = pybind11;

py::dict torch_sinkhorn_bcd(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::RealNumber reg,
                            frontend::RealNumber tol, int max_iter, int verbose, const py::kwargs& kwargs);

py::dict torch_sinkhorn_splr(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::RealNumber reg,
                             frontend::RealNumber tol, int max_iter, int verbose, const py::kwargs& kwargs);

}  // namespace velmora::torch_frontend
