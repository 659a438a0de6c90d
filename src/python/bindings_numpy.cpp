// The _gpu_numpy extension module: solver functions on NumPy arrays and the
// test entries that run internal pipelines on their own.
#include <pybind11/pybind11.h>

#include "python/solvers_numpy.h"

namespace py = pybind11;

// Defined next to their entries (test_entry_*.cpp).
void register_test_T_computation_sparsify(py::module_& tests);
void register_test_sparse_cholesky_solve(py::module_& tests);

PYBIND11_MODULE(_gpu_numpy, m) {
    m.doc() = "CUDA-accelerated Regularized Optimal Transport (Velmora-CUDA)";

    py::module_ numpy = m.def_submodule("numpy", "Numpy interface.");
    numpy.def("sinkhorn_bcd", &velmora::numpy_frontend::sinkhorn_bcd,
              "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)", py::arg("M"), py::arg("a"),
              py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6, py::arg("max_iter").noconvert() = 1000,
              py::arg("verbose").noconvert() = 0);
    numpy.def("sinkhorn_splr", &velmora::numpy_frontend::sinkhorn_splr, "Sinkhorn SPLR algorithm (CUDA implementation)",
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6,
              py::arg("max_iter").noconvert() = 1000, py::arg("verbose").noconvert() = 0);

    py::module_ tests = m.def_submodule("tests", "Test functions.");
    register_test_T_computation_sparsify(tests);
    register_test_sparse_cholesky_solve(tests);
}
