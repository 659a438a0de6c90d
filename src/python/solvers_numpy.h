// NumPy front-ends of the solvers: argument checks, options, result
// dictionary and report. The core is called with host pointers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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
                  frontend::Tol tol, frontend::MaxIter max_iter);

}  // namespace velmora::numpy_frontend
