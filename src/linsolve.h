// Sparse Cholesky solver for A X = B with A sparse symmetric positive definite,
// given by the lower triangle (diagonal included) of a CSR matrix with 32-bit
// indices, and B dense, column-major, n x k. Runs on cuDSS (the real library
// on the cuda target, the CHOLMOD stand-in on host and emulated).
//
// The object owns its stream, configuration and data object and at most one
// descriptor per slot (A, b, x); its cuDSS handle is borrowed for its
// lifetime from a process-wide pool (one handle per device and concurrent
// solver, created once). It never owns the arrays the
// descriptors describe: they are the caller's device arrays and must stay
// valid until the last phase that uses them has completed on `stream`.
//
// Calling order: bind A, b and x (any order); analyse (`reorder` + `symfac`,
// or `analyze`); `factorize`; `solve`. The analysis stays in `data` and serves
// every later factorisation of the same pattern (same rowptr and colind), so a
// new set of values needs only rebinding, `factorize` and `solve`. Only the
// status read (`check_solution`, which `solve` ends with) and the analysis
// wait for the stream; a cuDSS or CUDA failure throws (platform/check.h).
#pragma once

#include <cstdint>

#include <cudss.h>

#include "platform/platform.h"

class SparseCholeskySolver {
public:
    cudaStream_t stream = nullptr;
    cudssHandle_t handle = nullptr;
    cudssConfig_t config = nullptr;
    cudssData_t data = nullptr;
    cudssMatrix_t A = nullptr;
    cudssMatrix_t b = nullptr;
    cudssMatrix_t x = nullptr;

    SparseCholeskySolver();
    ~SparseCholeskySolver();
    SparseCholeskySolver(const SparseCholeskySolver&) = delete;
    SparseCholeskySolver& operator=(const SparseCholeskySolver&) = delete;

    // Binding replaces the descriptor in the slot; no data moves.
    void set_A(double* values, int* colind, int* rowptr, int n, uint64_t nnz);
    void set_b(double* values, int nrows, int ncols);
    void set_x(double* values, int nrows, int ncols);

    void reorder();
    void symfac();
    void analyze();  // reorder and symfac in one call
    void factorize();
    // Solves, then reads the factorisation's status (check_solution).
    void solve();
    // The solve alone, queued on `stream`.
    void solve_async();
    // Reads the last factorisation's status (CUDSS_DATA_INFO). It is one
    // wait: everything queued on `stream` before the call has completed when
    // it returns, so work queued behind the solve can be read with it. A
    // matrix that was not positive definite gives a solution of NaN, queued
    // on `stream`, whatever the library wrote; then it returns false.
    bool check_solution();

private:
    void release() noexcept;  // what the object holds, in a safe order
    int device_ = 0;  // current at construction: the handle's pool
    // The arrays bound as x, to fill with NaN when there is no solution.
    double* x_values_ = nullptr;
    size_t x_count_ = 0;
};

// One-shot solve of A x = b (one right-hand side); all pointers are device memory.
void sparse_cholesky_solve(double* values, int* colind, int* rowptr, double* b, double* x, int n, int nnz);

// The same for host arrays: stages them on the device and copies x back.
void sparse_cholesky_solve_host(const double* values, const int* colind, const int* rowptr, const double* b,
                                double* x, int n, int nnz);
