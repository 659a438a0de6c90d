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

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// A structure the solver cannot use ends the process (an error status from
// cuDSS) or goes unnoticed on a GPU, so it is checked here before any device
// work. Entries above the diagonal would be dropped silently by the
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

// Index arrays arrive as any array-like and are converted to int32 here.
// Wider integers outside the int32 range would wrap into valid-looking
// indices, so their range is checked on the values as given.
void check_int32_range(const py::array& given) {
    const char kind = given.dtype().kind();
    if ((kind == 'i' || kind == 'u' || kind == 'f') && given.size() > 0) {
        const double lo = py::float_(given.attr("min")()), hi = py::float_(given.attr("max")());
        if (!(lo >= INT32_MIN && hi <= INT32_MAX))
            throw std::runtime_error("colind and rowptr values must fit in 32-bit integers");
    }
}

IntArray as_int32(const py::array& given) {
    IntArray out = IntArray::ensure(given);
    if (!out) throw py::type_error("colind and rowptr must be arrays of integers");
    return out;
}

DoubleArray test_sparse_cholesky_solve(const DoubleArray& values, const py::object& colind_in,
                                       const py::object& rowptr_in, const DoubleArray& rhs) {
    py::object asarray = py::module_::import("numpy").attr("asarray");
    const py::array colind_given = asarray(colind_in), rowptr_given = asarray(rowptr_in);
    const IntArray colind = as_int32(colind_given);
    const IntArray rowptr = as_int32(rowptr_given);
    py::buffer_info values_buf = values.request();
    py::buffer_info colind_buf = colind.request();
    py::buffer_info rowptr_buf = rowptr.request();
    py::buffer_info rhs_buf = rhs.request();

    if (values_buf.ndim != 1 || colind_buf.ndim != 1 || rowptr_buf.ndim != 1 || rhs_buf.ndim != 1)
        throw std::runtime_error("All inputs must be 1D arrays");
    const py::ssize_t nnz = values_buf.shape[0];
    if (colind_buf.shape[0] != nnz) throw std::runtime_error("values and colind must have the same length");
    const py::ssize_t n = rowptr_buf.shape[0] - 1;
    if (rhs_buf.shape[0] != n)
        throw std::runtime_error("rhs length must equal matrix dimension (rowptr length - 1)");

    check_int32_range(colind_given);
    check_int32_range(rowptr_given);
    if (n < 1) throw std::runtime_error("The matrix must have at least one row (rowptr needs at least 2 entries)");
    if (n >= INT_MAX || nnz > INT_MAX)
        throw std::runtime_error("The matrix is too large: n and the number of values must be below 2^31");
    check_lower_csr(static_cast<const int32_t*>(rowptr_buf.ptr), static_cast<const int32_t*>(colind_buf.ptr),
                    static_cast<int>(n), static_cast<int>(nnz));

    DoubleArray x(n);
    sparse_cholesky_solve_host(static_cast<const double*>(values_buf.ptr), static_cast<const int*>(colind_buf.ptr),
                               static_cast<const int*>(rowptr_buf.ptr), static_cast<const double*>(rhs_buf.ptr),
                               x.mutable_data(), static_cast<int>(n), static_cast<int>(nnz));
    return x;
}

}  // namespace

void register_test_sparse_cholesky_solve(py::module_& tests) {
    tests.def("test_sparse_cholesky_solve", &test_sparse_cholesky_solve,
              "Test sparse Cholesky solver using cuDSS (CUDA implementation)", py::arg("values"), py::arg("colind"),
              py::arg("rowptr"), py::arg("rhs"));
}
