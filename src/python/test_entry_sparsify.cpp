// tests.test_T_computation_sparsify: the plan, sparsification and CSR
// pipeline run on NumPy inputs, every intermediate result returned.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <climits>
#include <stdexcept>
#include <vector>

#include "python/frontend_common.h"
#include "python/numpy_arrays.h"
#include "sinkhorn_splr_kernel.h"

namespace py = pybind11;

namespace {

namespace arrays = velmora::numpy_arrays;
using DoubleArray = py::array_t<double>;
// Runs one call of T_computation_sparsify_host on array-likes and hands back what it wrote. The
// arguments pass through four stages whose order matters: a look at types and shapes, size limits
// for the int32 outputs, a memory estimate, and only then conversion to float64. The result arrays
// are allocated here from sizes derived from n, m and K, and the core fills them through raw
// pointers. Those sizes must therefore agree with what the core writes. ShiftName carries an
// argument's name as a type, because a string literal cannot be a template argument itself.
struct ShiftName {
    static constexpr const char* text = "shift";
};

py::dict test_T_computation_sparsify(const py::object& alpha_in, const py::object& beta_in, const py::object& M_in,
                                     const py::object& a_in, const py::object& b_in, velmora::frontend::Reg reg,
                                     velmora::frontend::RealArgument<ShiftName> shift, int K, int nrun) {
    // Types, shapes and sizes are checked before anything is converted.
    const py::array alpha_given = arrays::look_at(alpha_in, "alpha"), beta_given = arrays::look_at(beta_in, "beta");
    const py::array M_given = arrays::look_at(M_in, "M");
    const py::array a_given = arrays::look_at(a_in, "a"), b_given = arrays::look_at(b_in, "b");
    // The pairs hold pointers, so the loop visits the five arrays without making further handles
    // to them.
    for (const auto& [given, name] : {std::pair{&alpha_given, "alpha"}, std::pair{&beta_given, "beta"},
                                      std::pair{&M_given, "M"}, std::pair{&a_given, "a"}, std::pair{&b_given, "b"}})
        arrays::require_real(*given, name);
    if (alpha_given.ndim() != 1 || beta_given.ndim() != 1 || a_given.ndim() != 1 || b_given.ndim() != 1)
        throw std::runtime_error("alpha, beta, a, and b must be 1D arrays");
    if (M_given.ndim() != 2) throw std::runtime_error("M must be a 2D array");
    const long long n = arrays::length(alpha_given, 0);
    const long long m = arrays::length(beta_given, 0);
    if (arrays::length(M_given, 0) != n || arrays::length(M_given, 1) != m)
        throw std::runtime_error("Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)");
    if (arrays::length(a_given, 0) != n || arrays::length(b_given, 0) != m)
        throw std::runtime_error(
            "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)");
    // With m = 0 the count n * (m - 1) below would be negative, so empty inputs must stop here.
    if (n == 0 || m == 0) throw std::runtime_error("Empty problem: alpha and beta must each have at least one entry");

    // The core computes positions in 64 bit; the int32 result arrays bound
    // what this entry can return. nnz >= Hsize >= n, m also keeps n and m in int.
    const long long Te = n * (m - 1);
    // K is clamped to at least 1 and at most Te, with Te winning. For n = 3, m = 4, Te is 9: K = 0
    // gives 1, K = 20 gives 9. With m = 1, Te and Ks are both 0. The core receives the unclamped
    // K, so its own count must match this one or the CSR arrays have the wrong length.
    const long long Ks = std::min<long long>(std::max(K, 1), Te);
    const long long Hsize = n + m - 1;
    // For n = 3, m = 4, K = 2 this is 2 + 6 = 8 entries.
    const long long nnz = Ks + Hsize;
    if (nnz > INT_MAX)
        throw std::runtime_error(
            "Problem too large: the sparsified Hessian has more than 2^31 - 1 nonzeros, beyond the int32 CSR arrays");
    // The left side is the largest position, row Hsize - 1 and column n - 1 of the flattened
    // matrix: for n = 3, m = 4 it is 5 * 6 + 2 = 32. With m = 1 there are no plan entries and so
    // no positions to bound.
    if (m > 1 && (Hsize - 1) * Hsize + (n - 1) > INT_MAX)
        throw std::runtime_error(
            "Problem too large: flat Hessian positions (n + m - 1)^2 exceed the int32 range of Tflatind");

    // The returned arrays and the position buffer; the pipeline's device
    // copies (M, the plan entries and their positions, the CSR arrays, the
    // vectors) and its selection's scratch (as much again as the kept entries).
    const double Te_d = static_cast<double>(Te), nnz_d = static_cast<double>(nnz);
    // Counts alpha, beta, a, b and the two marginal sums as 3 (n + m), then the gradient and row
    // pointers as 2 Hsize, all at 8 bytes an entry.
    const double vectors = 8.0 * static_cast<double>(3 * (n + m) + 2 * Hsize);
    // Each plan entry costs 20 bytes: 8 for its value, 8 for its 64-bit position and 4 for the
    // int32 copy. Each CSR entry costs 12, a double and an int.
    const double host = static_cast<double>(arrays::conversion_bytes<double>(M_given)) + 20.0 * Te_d + 12.0 * nnz_d +
                        vectors;
    const double device = 8.0 * static_cast<double>(n) * static_cast<double>(m) + 16.0 * Te_d + 2.0 * 20.0 * nnz_d +
                          vectors;
    velmora::frontend::check_memory(
        "test_T_computation_sparsify for a " + std::to_string(n) + " x " + std::to_string(m) + " problem", host,
        device);

    // These locals own the converted data and must outlive the core call, which gets bare pointers
    // into them.
    const DoubleArray alpha = arrays::converted<double>(alpha_given, "alpha");
    const DoubleArray beta = arrays::converted<double>(beta_given, "beta");
    const DoubleArray M = arrays::converted<double>(M_given, "M");
    const DoubleArray a = arrays::converted<double>(a_given, "a");
    const DoubleArray b = arrays::converted<double>(b_given, "b");

    // New NumPy arrays are not zeroed, so what the caller sees is exactly what the core stores in
    // them.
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
    // Reports the clamped count, so a caller can tell how many entries were kept when K was out of
    // range.
    result["K_actual"] = static_cast<int>(Ks);
    return result;
}

}  // namespace

void register_test_T_computation_sparsify(py::module_& tests) {
    // K and nrun refuse pybind11's implicit conversions.
    tests.def("test_T_computation_sparsify", &test_T_computation_sparsify,
              "Test T computation and sparsification (CUDA implementation)", py::arg("alpha"), py::arg("beta"),
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("shift"), py::arg("K").noconvert(),
              py::arg("nrun").noconvert() = 1);
}
