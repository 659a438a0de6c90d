// NumPy front-ends of the solvers: argument checks, options, result
// dictionary and report. The core is called with host pointers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace velmora::numpy_frontend {

namespace py = pybind11;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::dict sinkhorn_bcd(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg, double tol,
                      int max_iter, int verbose, const py::kwargs& kwargs);

py::dict sinkhorn_splr(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg, double tol,
                       int max_iter, int verbose, const py::kwargs& kwargs);

}  // namespace velmora::numpy_frontend
