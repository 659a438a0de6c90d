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
py::dict sinkhorn_bcd(const py::object& M, const py::object& a, const py::object& b, frontend::RealNumber reg,
                      frontend::RealNumber tol, int max_iter, int verbose, const py::kwargs& kwargs);

py::dict sinkhorn_splr(const py::object& M, const py::object& a, const py::object& b, frontend::RealNumber reg,
                       frontend::RealNumber tol, int max_iter, int verbose, const py::kwargs& kwargs);

}  // namespace velmora::numpy_frontend
