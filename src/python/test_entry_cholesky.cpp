// Test entry of the sparse Cholesky solver: solves A x = rhs for an SPD
// matrix given by the lower triangle of a CSR matrix, on NumPy host arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "linsolve.h"
#include "python/frontend_common.h"
#include "python/numpy_arrays.h"

namespace py = pybind11;

namespace {

namespace arrays = velmora::numpy_arrays;
using DoubleArray = py::array_t<double>;
using IntArray = py::array_t<int32_t>;

// A structure the solver cannot use raises a bare cuDSS status or goes
// unnoticed on a GPU, so it is checked here before any device work. Entries above the diagonal would be dropped silently by the
// lower-triangle view, and duplicates have no defined meaning: both refused.
void check_lower_csr(const int32_t* rowptr, const int32_t* colind, int n, int nnz) {
    if (rowptr[0] != 0) throw std::runtime_error("Invalid CSR structure: rowptr[0] must be 0");
    for (int r = 0; r < n; ++r)
        if (rowptr[r + 1] < rowptr[r])
            throw std::runtime_error("Invalid CSR structure: rowptr must be non-decreasing (rowptr[" +
                                     std::to_string(r + 1) + "] < rowptr[" + std::to_string(r) + "])");
    if (rowptr[n] != nnz)
        throw std::runtime_error("Invalid CSR structure: rowptr[n] must equal the number of values (" +
                                 std::to_string(rowptr[n]) + " != " + std::to_string(nnz) + ")");
    auto fail = [](const char* what, int r, int c) {
        throw std::runtime_error(std::string("Invalid CSR structure: ") + what + " (row " + std::to_string(r) +
                                 ", column " + std::to_string(c) + ")");
    };
    std::vector<int> last_row(static_cast<size_t>(n), -1);
    for (int r = 0; r < n; ++r) {
        for (int k = rowptr[r]; k < rowptr[r + 1]; ++k) {
            const int c = colind[k];
            if (c < 0 || c >= n) fail("column index out of range [0, n)", r, c);
            if (c > r) fail("entry above the diagonal; only the lower triangle (column <= row) may be stored", r, c);
            if (last_row[c] == r) fail("duplicate entry", r, c);
            last_row[c] = r;
        }
    }
}

// Index arrays must hold integers (floats would be cut to integers and
// solved as a different matrix). Wider integers outside the int32 range
// would wrap into valid-looking indices, so their range is checked on the
// values as given.
void check_int32_range(const py::array& given) {
    if (given.size() == 0) return;
    const py::object lo = given.attr("min")(), hi = given.attr("max")();
    if (!(lo.cast<long double>() >= INT32_MIN && hi.cast<long double>() <= INT32_MAX))
        throw std::runtime_error("colind and rowptr values must fit in 32-bit integers");
}

DoubleArray test_sparse_cholesky_solve(const py::object& values_in, const py::object& colind_in,
                                       const py::object& rowptr_in, const py::object& rhs_in) {
    // Looked at before anything is converted: types first, then shapes and
    // sizes, so that an unusable call copies nothing.
    const py::array values_given = arrays::look_at(values_in, "values");
    const py::array colind_given = arrays::look_at(colind_in, "colind");
    const py::array rowptr_given = arrays::look_at(rowptr_in, "rowptr");
    const py::array rhs_given = arrays::look_at(rhs_in, "rhs");
    arrays::require_real(values_given, "values");
    arrays::require_integer(colind_given, "colind");
    arrays::require_integer(rowptr_given, "rowptr");
    arrays::require_real(rhs_given, "rhs");

    if (values_given.ndim() != 1 || colind_given.ndim() != 1 || rowptr_given.ndim() != 1 || rhs_given.ndim() != 1)
        throw std::runtime_error("All inputs must be 1D arrays");
    const int64_t nnz = arrays::length(values_given, 0);
    if (arrays::length(colind_given, 0) != nnz) throw std::runtime_error("values and colind must have the same length");
    const int64_t n = arrays::length(rowptr_given, 0) - 1;
    if (arrays::length(rhs_given, 0) != n)
        throw std::runtime_error("rhs length must equal matrix dimension (rowptr length - 1)");

    check_int32_range(colind_given);
    check_int32_range(rowptr_given);
    if (n < 1) throw std::runtime_error("The matrix must have at least one row (rowptr needs at least 2 entries)");
    if (n >= INT_MAX || nnz > INT_MAX)
        throw std::runtime_error("The matrix is too large: n and the number of values must be below 2^31");

    // The copies of the inputs in the solver and its factor, which holds at
    // least the given entries (its fill-in is known only after the analysis).
    const double device = 2.0 * (12.0 * static_cast<double>(nnz) + 20.0 * static_cast<double>(n));
    const double host = static_cast<double>(arrays::conversion_bytes<double>(values_given) +
                                            arrays::conversion_bytes<int32_t>(colind_given) +
                                            arrays::conversion_bytes<int32_t>(rowptr_given) +
                                            arrays::conversion_bytes<double>(rhs_given)) +
                        8.0 * static_cast<double>(n);
    velmora::frontend::check_memory("test_sparse_cholesky_solve for a matrix of order " + std::to_string(n) + " with " +
                                        std::to_string(nnz) + " values",
                                    host, device);

    const DoubleArray values = arrays::converted<double>(values_given, "values");
    const IntArray colind = arrays::converted<int32_t>(colind_given, "colind");
    const IntArray rowptr = arrays::converted<int32_t>(rowptr_given, "rowptr");
    const DoubleArray rhs = arrays::converted<double>(rhs_given, "rhs");
    check_lower_csr(rowptr.data(), colind.data(), static_cast<int>(n), static_cast<int>(nnz));

    DoubleArray x(n);
    sparse_cholesky_solve_host(values.data(), colind.data(), rowptr.data(), rhs.data(), x.mutable_data(),
                               static_cast<int>(n), static_cast<int>(nnz));
    return x;
}

}  // namespace

void register_test_sparse_cholesky_solve(py::module_& tests) {
    tests.def("test_sparse_cholesky_solve", &test_sparse_cholesky_solve,
              "Test sparse Cholesky solver using cuDSS (CUDA implementation)", py::arg("values"), py::arg("colind"),
              py::arg("rowptr"), py::arg("rhs"));
}
