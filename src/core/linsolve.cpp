#include "linsolve.h"

#include <cudss.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/device_memory.h"
#include "platform/check.h"
#include "platform/platform.h"

namespace {

// cuDSS handles, created once per device for the life of the process and
// reused by every solver (creating one sets up the library's context, which
// costs more than a whole small solve). A handle is bound to one stream, so a
// solver holds one for its lifetime: the pool hands out a free handle of the
// current device or makes one. Solvers on several host threads share the
// pool under its mutex. Never destroyed: solvers may end while the process
// exits, and the handles go with the process.
struct HandlePool {
    std::mutex mutex;
    std::unordered_map<int, std::vector<cudssHandle_t>> free;
};

HandlePool& handle_pool() {
    static HandlePool* pool = new HandlePool;
    return *pool;
}

cudssHandle_t acquire_handle(int device) {
    HandlePool& pool = handle_pool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        std::vector<cudssHandle_t>& list = pool.free[device];
        if (!list.empty()) {
            cudssHandle_t h = list.back();
            list.pop_back();
            return h;
        }
    }
    cudssHandle_t h = nullptr;
    CUDSS_CHECK(cudssCreate(&h));
    return h;
}

void release_handle(int device, cudssHandle_t h) {
    HandlePool& pool = handle_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.free[device].push_back(h);
}

}  // namespace

SparseCholeskySolver::SparseCholeskySolver() {
    CUDA_CHECK(cudaGetDevice(&device_));
    try {
        handle = acquire_handle(device_);
        CUDSS_CHECK(cudssConfigCreate(&config));
        // The setting is read as a 4-byte integer.
        const int reordering_alg = CUDSS_REORDERING_ALG_DEFAULT;
        CUDSS_CHECK(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &reordering_alg, sizeof(reordering_alg)));
        CUDSS_CHECK(cudssDataCreate(handle, &data));
        // Non-blocking: users order their work with it by events or by
        // synchronising it (the destructor does).
        CUDA_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
        CUDSS_CHECK(cudssSetStream(handle, stream));
    } catch (...) {
        // No destructor runs for an object that was never made.
        release();
        throw;
    }
}

SparseCholeskySolver::~SparseCholeskySolver() { release(); }

void SparseCholeskySolver::release() noexcept {
    // The cuDSS objects are bound to the stream and may still have work queued
    // on it: wait for it, release them, and only then destroy the stream.
    if (stream != nullptr) CUDA_CHECK_NOTHROW(cudaStreamSynchronize(stream));
    if (A != nullptr) CUDSS_CHECK_NOTHROW(cudssMatrixDestroy(A));
    if (x != nullptr) CUDSS_CHECK_NOTHROW(cudssMatrixDestroy(x));
    if (b != nullptr) CUDSS_CHECK_NOTHROW(cudssMatrixDestroy(b));
    if (data != nullptr) CUDSS_CHECK_NOTHROW(cudssDataDestroy(handle, data));
    if (config != nullptr) CUDSS_CHECK_NOTHROW(cudssConfigDestroy(config));
    if (handle != nullptr) {
        try {
            release_handle(device_, handle);
        } catch (...) {
            // The pool could not take it back: the handle is lost, not the process.
        }
    }
    if (stream != nullptr) CUDA_CHECK_NOTHROW(cudaStreamDestroy(stream));
    A = b = x = nullptr;
    data = nullptr;
    config = nullptr;
    handle = nullptr;
    stream = nullptr;
}

void SparseCholeskySolver::set_A(double* values, int* colind, int* rowptr, int n, uint64_t nnz) {
    if (A != nullptr) {
        CUDSS_CHECK(cudssMatrixDestroy(A));
        A = nullptr;
    }
    CUDSS_CHECK(cudssMatrixCreateCsr(&A, n, n, static_cast<int64_t>(nnz), rowptr, nullptr, colind, values,
                                     CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER,
                                     CUDSS_BASE_ZERO));
}

void SparseCholeskySolver::set_b(double* values, int nrows, int ncols) {
    if (b != nullptr) {
        CUDSS_CHECK(cudssMatrixDestroy(b));
        b = nullptr;
    }
    CUDSS_CHECK(cudssMatrixCreateDn(&b, nrows, ncols, nrows, values, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR));
}

void SparseCholeskySolver::set_x(double* values, int nrows, int ncols) {
    if (x != nullptr) {
        CUDSS_CHECK(cudssMatrixDestroy(x));
        x = nullptr;
    }
    CUDSS_CHECK(cudssMatrixCreateDn(&x, nrows, ncols, nrows, values, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR));
    x_values_ = values;
    x_count_ = static_cast<size_t>(nrows) * static_cast<size_t>(ncols);
}

void SparseCholeskySolver::reorder() {
    CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_REORDERING, config, data, A, x, b));
}

void SparseCholeskySolver::symfac() {
    CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_SYMBOLIC_FACTORIZATION, config, data, A, x, b));
}

void SparseCholeskySolver::analyze() {
    CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_ANALYSIS, config, data, A, x, b));
}

void SparseCholeskySolver::factorize() {
    CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_FACTORIZATION, config, data, A, x, b));
}

void SparseCholeskySolver::solve() {
    solve_async();
    check_solution();
}

void SparseCholeskySolver::solve_async() {
    CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, A, x, b));
}

bool SparseCholeskySolver::check_solution() {
    // The library reports a pivot that is not positive only here; its
    // solution is then meaningless (not necessarily NaN).
    int info = 0;
    size_t written = 0;
    CUDSS_CHECK(cudssDataGet(handle, data, CUDSS_DATA_INFO, &info, sizeof(info), &written));
    // cuDSS synchronises the stream to read the status. Should the stream
    // still be busy all the same, wait for it here: callers read what was
    // queued before this call.
    const cudaError_t busy = cudaStreamQuery(stream);
    if (busy == cudaErrorNotReady) {
        CUDA_CHECK(cudaStreamSynchronize(stream));
    } else {
        CUDA_CHECK(busy);
    }
    if (info == 0) return true;
    // All bits set is a NaN double.
    CUDA_CHECK(cudaMemsetAsync(x_values_, 0xFF, x_count_ * sizeof(double), stream));
    return false;
}

void sparse_cholesky_solve(double* values, int* colind, int* rowptr, double* b, double* x, int n, int nnz) {
    SparseCholeskySolver solver;
    solver.set_A(values, colind, rowptr, n, static_cast<uint64_t>(nnz));
    solver.set_b(b, n, 1);
    solver.set_x(x, n, 1);
    solver.analyze();
    solver.factorize();
    solver.solve();
}

void sparse_cholesky_solve_host(const double* values, const int* colind, const int* rowptr, const double* b,
                                double* x, int n, int nnz) {
    const size_t nnz_s = static_cast<size_t>(nnz);
    const size_t n_s = static_cast<size_t>(n);
    const velmora::DeviceArray<double> d_values(nnz_s), d_b(n_s), d_x(n_s);
    const velmora::DeviceArray<int> d_colind(nnz_s), d_rowptr(n_s + 1);
    CUDA_CHECK(cudaMemcpy(d_values.get(), values, nnz_s * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_b.get(), b, n_s * sizeof(double), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_colind.get(), colind, nnz_s * sizeof(int), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_rowptr.get(), rowptr, (n_s + 1) * sizeof(int), cudaMemcpyHostToDevice));

    sparse_cholesky_solve(d_values.get(), d_colind.get(), d_rowptr.get(), d_b.get(), d_x.get(), n, nnz);

    // The solver's destructor has waited for its stream.
    CUDA_CHECK(cudaMemcpy(x, d_x.get(), n_s * sizeof(double), cudaMemcpyDeviceToHost));
}
