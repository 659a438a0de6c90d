// tests.test_T_computation_sparsify: the plan, sparsification and CSR
// pipeline run on NumPy inputs, every intermediate result returned.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include "sinkhorn_splr_kernel.h"

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::dict test_T_computation_sparsify(const DoubleArray& alpha, const DoubleArray& beta, const DoubleArray& M,
                                     const DoubleArray& a, const DoubleArray& b, double reg, double shift, int K,
                                     int nrun) {
    if (alpha.ndim() != 1 || beta.ndim() != 1 || a.ndim() != 1 || b.ndim() != 1)
        throw std::runtime_error("alpha, beta, a, and b must be 1D arrays");
    if (M.ndim() != 2) throw std::runtime_error("M must be a 2D array");
    const long long n = alpha.shape(0);
    const long long m = beta.shape(0);
    if (M.shape(0) != n || M.shape(1) != m)
        throw std::runtime_error("Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)");
    if (a.shape(0) != n || b.shape(0) != m)
        throw std::runtime_error(
            "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)");
    if (n == 0 || m == 0) throw std::runtime_error("Empty problem: alpha and beta must each have at least one entry");

    // The core computes positions in 64 bit; the int32 result arrays bound
    // what this entry can return. nnz >= Hsize >= n, m also keeps n and m in int.
    const long long Te = n * (m - 1);
    const long long Ks = std::min<long long>(std::max(K, 1), Te);
    const long long Hsize = n + m - 1;
    const long long nnz = Ks + Hsize;
    if (nnz > INT_MAX)
        throw std::runtime_error(
            "Problem too large: the sparsified Hessian has more than 2^31 - 1 nonzeros, beyond the int32 CSR arrays");
    if (m > 1 && (Hsize - 1) * Hsize + (n - 1) > INT_MAX)
        throw std::runtime_error(
            "Problem too large: flat Hessian positions (n + m - 1)^2 exceed the int32 range of Tflatind");

    DoubleArray Trowsums(n);
    DoubleArray Tcolsums(m);
    DoubleArray grad(Hsize);
    DoubleArray Tvalues(Te);
    py::array_t<int> Tflatind(Te);
    DoubleArray csr_val(nnz);
    py::array_t<int> csr_rowptr(Hsize + 1);
    py::array_t<int> csr_colind(nnz);
    std::vector<long long> positions(static_cast<size_t>(Te));
    double objfn = 0.0, gnorm = 0.0;

    T_computation_sparsify_host(nrun, alpha.data(), beta.data(), M.data(), a.data(), b.data(), reg, shift,
                                static_cast<int>(n), static_cast<int>(m), K, Trowsums.mutable_data(),
                                Tcolsums.mutable_data(), &objfn, grad.mutable_data(), &gnorm, Tvalues.mutable_data(),
                                positions.data(), csr_val.mutable_data(), csr_rowptr.mutable_data(),
                                csr_colind.mutable_data());
    // Checked above: every position fits.
    std::copy(positions.begin(), positions.end(), Tflatind.mutable_data());

    py::dict result;
    result["Trowsums"] = Trowsums;
    result["Tcolsums"] = Tcolsums;
    result["objfn"] = objfn;
    result["grad"] = grad;
    result["gnorm"] = gnorm;
    result["Tvalues"] = Tvalues;
    result["Tflatind"] = Tflatind;
    result["csr_val"] = csr_val;
    result["csr_rowptr"] = csr_rowptr;
    result["csr_colind"] = csr_colind;
    result["K_actual"] = static_cast<int>(Ks);
    return result;
}

}  // namespace

void register_test_T_computation_sparsify(py::module_& tests) {
    tests.def("test_T_computation_sparsify", &test_T_computation_sparsify,
              "Test T computation and sparsification (CUDA implementation)", py::arg("alpha"), py::arg("beta"),
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("shift"), py::arg("K"),
              py::arg("nrun") = 1);
}
