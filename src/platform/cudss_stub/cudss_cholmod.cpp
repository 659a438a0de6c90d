// cuDSS stand-in over CHOLMOD (see cudss.h for what is supported).
//
// Mapping:
//   * the CSR arrays are handed to CHOLMOD without a copy: a CSR lower
//     triangle (row r holds columns c <= r) read as CSC is the upper triangle
//     of the same symmetric matrix, so it is passed with stype = +1 (stype -1
//     for an upper view; a full view is read through its lower half);
//   * REORDERING runs cholmod_analyze (fill-reducing ordering and symbolic
//     factorisation in one) and keeps the result, together with a copy of the
//     pattern it was made for, in the data object; SYMBOLIC_FACTORIZATION only
//     re-runs it when no analysis exists for the bound pattern, so REORDERING
//     followed by SYMBOLIC_FACTORIZATION analyses once, like ANALYSIS;
//   * FACTORIZATION runs cholmod_factorize with the current values on the
//     kept analysis, as an LL' factor (simplicial or supernodal, as CHOLMOD
//     chooses by flops per factor entry); the bound pattern must be the
//     analysed one, otherwise INVALID_VALUE;
//   * SOLVE solves for every column of the right-hand side.
//
// A matrix that is not positive definite: the real library reports no error
// from cudssExecute for it in the default configuration (the outcome is only
// visible through the data query CUDSS_DATA_INFO). The stand-in does the
// same: FACTORIZATION and SOLVE return CUDSS_STATUS_SUCCESS, SOLVE writes
// zeros (finite, and no solution: a caller that does not read the info is
// caught trusting it), and CUDSS_DATA_INFO gives the 1-based row where the
// factorisation broke down. A later factorisation with positive definite
// values under the same analysis works normally.
//
// Streams. The analysis phases (REORDERING, SYMBOLIC_FACTORIZATION) wait for
// the handle's stream and run on the calling thread, returning their status,
// as the library's host-side ordering does. FACTORIZATION and SOLVE are
// stream work on the handle's stream (queued on the emulated target, run at
// once on the host target): the call checks what it can without reading
// device memory (objects, sizes, an analysis done, a factorisation issued)
// and copies the descriptors it uses. A failure found when the work runs (a
// pattern other than the analysed one) leaves the factor unusable, so the
// following solves write NaN, and is returned by the next cudssExecute on
// that data object (by the same call when the work ran at once). Destroying
// a data object with work still queued is refused (INVALID_VALUE): the
// caller must synchronise first.
//
// CHOLMOD prints nothing: each data object owns its own cholmod_common with
// printing off and no error handler.
//
// Threads. CHOLMOD's supernodal code opens OpenMP regions of a fixed number
// of threads (4 in Debian's build, whatever the machine) around short loops
// of every supernode, and its dense blocks go to BLAS, which with an OpenMP
// OpenBLAS opens regions of its own. On a 2-core machine the wake-ups and the
// oversubscription took 5 to 6 times the arithmetic (a Hessian of size 4000
// with 124000 entries: 150-200 ms, against 26-31 ms). So the factorisation
// and the solves of a supernodal factor run as the one working thread of an
// active two-thread region: the regions nested in it get one thread each,
// and OpenBLAS takes its single-threaded path (it does when called inside an
// active region). The simplicial path opens no region. Where no such region
// can be had (a thread limit of 1, nesting levels set to 0, dynamic thread
// numbers) the factor is kept simplicial, which calls no BLAS: an OpenMP
// OpenBLAS whose region gets fewer threads than it planned for waits for
// them for ever.
#include <cudss.h>

#include <cholmod.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "cudss_stub.h"

struct velmora_cudss_context {
    cudaStream_t stream = nullptr;
};

struct velmora_cudss_config {
    int reordering_alg = CUDSS_REORDERING_ALG_DEFAULT;
};

struct velmora_cudss_matrix {
    enum class Kind { dense, csr } kind;
    int64_t nrows = 0, ncols = 0;
    // CSR
    int64_t nnz = 0;
    const int* row_start = nullptr;
    const int* col_indices = nullptr;
    cudssMatrixViewType_t view = CUDSS_MVIEW_LOWER;
    // dense
    int64_t ld = 0;
    // both
    double* values = nullptr;
};

struct velmora_cudss_data {
    cudssHandle_t owner = nullptr;
    cholmod_common cm;
    cholmod_factor* L = nullptr;  // symbolic after analysis, numeric after factorisation
    // The pattern L was analysed for.
    int n = 0;
    int stype = 0;
    bool sorted = true;
    std::vector<int> rowptr, colind;
    bool factorised = false;
    bool positive_definite = false;
    int info = 0;  // CUDSS_DATA_INFO of the last factorisation
    // Solve workspace, reused across solves.
    cholmod_dense* X = nullptr;
    cholmod_dense* Y = nullptr;
    cholmod_dense* E = nullptr;
    // Issue-time state (the caller's thread): a factorisation has been
    // issued since the last analysis.
    bool factorisation_issued = false;
    // Stream work not yet run, and the first failure of stream work not yet
    // returned to the caller.
    std::atomic<int> queued{0};
    std::atomic<int> deferred_status{CUDSS_STATUS_SUCCESS};
};

namespace {

// Live objects of one kind: lets every entry point reject null, foreign and
// already destroyed objects instead of touching freed memory, and backs the
// leak counters of cudss_stub.h.
class Registry {
public:
    void add(const void* p) {
        std::lock_guard<std::mutex> lock(mu_);
        live_.insert(p);
    }
    bool remove(const void* p) {
        std::lock_guard<std::mutex> lock(mu_);
        return live_.erase(p) == 1;
    }
    bool contains(const void* p) {
        if (p == nullptr) return false;
        std::lock_guard<std::mutex> lock(mu_);
        return live_.count(p) == 1;
    }
    int size() {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(live_.size());
    }

private:
    std::mutex mu_;
    std::unordered_set<const void*> live_;
};

Registry& handles() {
    static Registry r;
    return r;
}
Registry& configs() {
    static Registry r;
    return r;
}
Registry& datas() {
    static Registry r;
    return r;
}
Registry& matrices() {
    static Registry r;
    return r;
}

constexpr int kKnownPhases = CUDSS_PHASE_REORDERING | CUDSS_PHASE_SYMBOLIC_FACTORIZATION |
                             CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_REFACTORIZATION | CUDSS_PHASE_SOLVE;

cudssStatus_t from_cholmod(int status) {
    switch (status) {
        case CHOLMOD_OUT_OF_MEMORY:
        case CHOLMOD_TOO_LARGE:
            return CUDSS_STATUS_ALLOC_FAILED;
        case CHOLMOD_NOT_INSTALLED:
            return CUDSS_STATUS_NOT_SUPPORTED;
        default:
            // Inputs are validated before CHOLMOD sees them.
            return CUDSS_STATUS_INTERNAL_ERROR;
    }
}

void free_factor(velmora_cudss_data& d) {
    if (d.L != nullptr) cholmod_free_factor(&d.L, &d.cm);
    d.factorised = false;
    d.positive_definite = false;
}

// Structure checks CHOLMOD relies on without checking them itself. Also rules
// out duplicate entries, whose treatment differs between CHOLMOD's simplicial
// and supernodal paths. `sorted` reports whether every row is increasing.
bool valid_pattern(const velmora_cudss_matrix& A, bool* sorted) {
    const int64_t n = A.nrows;
    const int* rp = A.row_start;
    const int* ci = A.col_indices;
    if (rp[0] != 0 || rp[n] != A.nnz) return false;
    for (int64_t r = 0; r < n; ++r)
        if (rp[r + 1] < rp[r]) return false;
    // mark[c] = last row that used column c (rows are numbered from 1 here).
    std::vector<int64_t> mark(static_cast<size_t>(n), 0);
    *sorted = true;
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t k = rp[r]; k < rp[r + 1]; ++k) {
            const int c = ci[k];
            if (c < 0 || c >= n) return false;
            if (mark[c] == r + 1) return false;
            mark[c] = r + 1;
            if (k > rp[r] && ci[k - 1] > c) *sorted = false;
        }
    }
    return true;
}

// Runs f as the single working thread of an active parallel region (see
// "Threads" above). Called where no region is active, it opens one of two
// threads, the second idle; inside one, nested regions already get a thread.
template <class F>
auto as_lone_thread(F&& f) {
    if (omp_get_active_level() > 0) return f();
    decltype(f()) result{};
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        result = f();
    }
    return result;
}

// Whether a region made by as_lone_thread is active, so that BLAS called in
// it runs on one thread: a supernodal factor is allowed only then.
// (With dynamic adjustment on, the runtime may give the region one thread.)
bool lone_thread_region_available() {
    return omp_get_thread_limit() >= 2 && omp_get_max_active_levels() >= 1 && !omp_get_dynamic();
}

// The CSR arrays seen by CHOLMOD as a CSC matrix (no copy; CHOLMOD does not
// write to its input).
cholmod_sparse csc_view(const velmora_cudss_matrix& A, int stype, bool sorted, bool with_values) {
    cholmod_sparse s;
    std::memset(&s, 0, sizeof(s));
    s.nrow = static_cast<size_t>(A.nrows);
    s.ncol = static_cast<size_t>(A.ncols);
    s.nzmax = static_cast<size_t>(A.nnz);
    s.p = const_cast<int*>(A.row_start);
    s.i = const_cast<int*>(A.col_indices);
    s.nz = nullptr;
    s.x = with_values ? A.values : nullptr;
    s.z = nullptr;
    s.stype = stype;
    s.itype = CHOLMOD_INT;
    s.xtype = with_values ? CHOLMOD_REAL : CHOLMOD_PATTERN;
    s.dtype = CHOLMOD_DOUBLE;
    s.sorted = sorted ? 1 : 0;
    s.packed = 1;
    return s;
}

int stype_of(const velmora_cudss_matrix& A) { return A.view == CUDSS_MVIEW_UPPER ? -1 : 1; }

bool same_pattern(const velmora_cudss_data& d, const velmora_cudss_matrix& A) {
    if (d.L == nullptr || d.n != A.nrows || d.stype != stype_of(A)) return false;
    if (static_cast<int64_t>(d.colind.size()) != A.nnz) return false;
    if (std::memcmp(d.rowptr.data(), A.row_start, d.rowptr.size() * sizeof(int)) != 0) return false;
    return A.nnz == 0 || std::memcmp(d.colind.data(), A.col_indices, d.colind.size() * sizeof(int)) == 0;
}

cudssStatus_t analyse(velmora_cudss_data& d, const velmora_cudss_matrix& A) {
    try {
        bool sorted = true;
        if (!valid_pattern(A, &sorted)) return CUDSS_STATUS_INVALID_VALUE;
        free_factor(d);
        const int stype = stype_of(A);
        cholmod_sparse s = csc_view(A, stype, sorted, false);
        d.cm.status = CHOLMOD_OK;
        d.cm.supernodal = lone_thread_region_available() ? CHOLMOD_AUTO : CHOLMOD_SIMPLICIAL;
        d.L = cholmod_analyze(&s, &d.cm);  // opens no parallel region, calls no BLAS
        if (d.L == nullptr) return from_cholmod(d.cm.status);
        d.rowptr.assign(A.row_start, A.row_start + A.nrows + 1);
        d.colind.assign(A.col_indices, A.col_indices + A.nnz);
        d.n = static_cast<int>(A.nrows);
        d.stype = stype;
        d.sorted = sorted;
        return CUDSS_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        free_factor(d);
        return CUDSS_STATUS_ALLOC_FAILED;
    }
}

cudssStatus_t factorise(velmora_cudss_data& d, const velmora_cudss_matrix& A) {
    d.factorised = false;
    if (!same_pattern(d, A)) return CUDSS_STATUS_INVALID_VALUE;
    if (A.nnz == 0) {  // the zero matrix
        d.factorised = true;
        d.positive_definite = false;
        d.info = 1;
        return CUDSS_STATUS_SUCCESS;
    }
    cholmod_sparse s = csc_view(A, d.stype, d.sorted, true);
    d.cm.status = CHOLMOD_OK;
    const auto factorize = [&] { return cholmod_factorize(&s, d.L, &d.cm); };
    if (!(d.L->is_super ? as_lone_thread(factorize) : factorize()) || d.cm.status < 0)
        return from_cholmod(d.cm.status);
    d.factorised = true;
    d.positive_definite = d.cm.status != CHOLMOD_NOT_POSDEF && d.L->minor == d.L->n;
    d.info = d.positive_definite ? 0 : static_cast<int>(d.L->minor) + 1;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t solve(velmora_cudss_data& d, const velmora_cudss_matrix& X, const velmora_cudss_matrix& B) {
    if (X.nrows != d.n || B.nrows != d.n || X.ncols != B.ncols) return CUDSS_STATUS_INVALID_VALUE;
    const size_t n = static_cast<size_t>(d.n);
    const size_t k = static_cast<size_t>(B.ncols);
    const size_t ldx = static_cast<size_t>(X.ld);
    // No usable factor: its factorisation failed (NaN), or broke down on a
    // pivot that was not positive (zeros, reported only by CUDSS_DATA_INFO).
    if (!d.factorised || !d.positive_definite) {
        const double fill = d.factorised ? 0.0 : std::numeric_limits<double>::quiet_NaN();
        for (size_t j = 0; j < k; ++j)
            for (size_t i = 0; i < n; ++i) X.values[j * ldx + i] = fill;
        return CUDSS_STATUS_SUCCESS;
    }
    cholmod_dense rhs;
    std::memset(&rhs, 0, sizeof(rhs));
    rhs.nrow = n;
    rhs.ncol = k;
    rhs.d = static_cast<size_t>(B.ld);
    rhs.nzmax = rhs.d * k;
    rhs.x = B.values;
    rhs.z = nullptr;
    rhs.xtype = CHOLMOD_REAL;
    rhs.dtype = CHOLMOD_DOUBLE;
    d.cm.status = CHOLMOD_OK;
    const auto run = [&] { return cholmod_solve2(CHOLMOD_A, d.L, &rhs, nullptr, &d.X, nullptr, &d.Y, &d.E, &d.cm); };
    if (!(d.L->is_super ? as_lone_thread(run) : run()))
        return from_cholmod(d.cm.status);
    // Written only after the solve has read the right-hand side, so x may be b.
    const double* sol = static_cast<const double*>(d.X->x);
    for (size_t j = 0; j < k; ++j) std::memcpy(X.values + j * ldx, sol + j * d.X->d, n * sizeof(double));
    return CUDSS_STATUS_SUCCESS;
}

bool is_csr(const cudssMatrix_t m) { return matrices().contains(m) && m->kind == velmora_cudss_matrix::Kind::csr; }
bool is_dense(const cudssMatrix_t m) {
    return matrices().contains(m) && m->kind == velmora_cudss_matrix::Kind::dense;
}

}  // namespace

namespace velmora::cudss_stub {
int live_handle_count() { return handles().size(); }
int live_config_count() { return configs().size(); }
int live_data_count() { return datas().size(); }
int live_matrix_count() { return matrices().size(); }
}  // namespace velmora::cudss_stub

cudssStatus_t cudssCreate(cudssHandle_t* handle) {
    if (handle == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    *handle = new (std::nothrow) velmora_cudss_context;
    if (*handle == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
    handles().add(*handle);
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDestroy(cudssHandle_t handle) {
    if (!handles().remove(handle)) return CUDSS_STATUS_INVALID_VALUE;
    delete handle;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream) {
    if (!handles().contains(handle)) return CUDSS_STATUS_INVALID_VALUE;
    handle->stream = stream;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigCreate(cudssConfig_t* config) {
    if (config == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    *config = new (std::nothrow) velmora_cudss_config;
    if (*config == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
    configs().add(*config);
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigDestroy(cudssConfig_t config) {
    if (!configs().remove(config)) return CUDSS_STATUS_INVALID_VALUE;
    delete config;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, const void* value, size_t sizeInBytes) {
    if (!configs().contains(config) || value == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    if (param != CUDSS_CONFIG_REORDERING_ALG) return CUDSS_STATUS_NOT_SUPPORTED;
    if (sizeInBytes != sizeof(int)) return CUDSS_STATUS_INVALID_VALUE;
    int alg;
    std::memcpy(&alg, value, sizeof(int));
    // Only the default ordering: CHOLMOD's own choice (AMD, with METIS/NESDIS
    // tried when AMD fills in badly).
    if (alg != CUDSS_REORDERING_ALG_DEFAULT) return CUDSS_STATUS_NOT_SUPPORTED;
    config->reordering_alg = alg;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDataCreate(const cudssHandle_t handle, cudssData_t* data) {
    if (!handles().contains(handle) || data == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    velmora_cudss_data* d = new (std::nothrow) velmora_cudss_data;
    if (d == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
    if (!cholmod_start(&d->cm)) {
        delete d;
        return CUDSS_STATUS_INTERNAL_ERROR;
    }
    d->cm.print = 0;
    d->cm.error_handler = nullptr;
    // LL' also on the simplicial path: CHOLMOD's simplicial LDL' accepts
    // indefinite matrices with nonzero pivots, LL' reports them as not
    // positive definite like the supernodal path does.
    d->cm.final_ll = 1;
    d->owner = handle;
    datas().add(d);
    *data = d;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data) {
    if (!handles().contains(handle) || !datas().contains(data) || data->owner != handle)
        return CUDSS_STATUS_INVALID_VALUE;
    if (data->queued.load() != 0) return CUDSS_STATUS_INVALID_VALUE;  // its stream has not run yet
    datas().remove(data);
    free_factor(*data);
    if (data->X != nullptr) cholmod_free_dense(&data->X, &data->cm);
    if (data->Y != nullptr) cholmod_free_dense(&data->Y, &data->cm);
    if (data->E != nullptr) cholmod_free_dense(&data->E, &data->cm);
    cholmod_finish(&data->cm);
    delete data;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDataGet(cudssHandle_t handle, cudssData_t data, cudssDataParam_t param, void* value,
                           size_t sizeInBytes, size_t* sizeWritten) {
    if (!handles().contains(handle) || !datas().contains(data) || data->owner != handle || value == nullptr)
        return CUDSS_STATUS_INVALID_VALUE;
    if (param != CUDSS_DATA_INFO) return CUDSS_STATUS_NOT_SUPPORTED;
    if (sizeInBytes < sizeof(int)) return CUDSS_STATUS_INVALID_VALUE;
    // The outcome of the queued factorisation.
    if (cudaStreamSynchronize(handle->stream) != cudaSuccess) return CUDSS_STATUS_EXECUTION_FAILED;
    std::memcpy(value, &data->info, sizeof(int));
    if (sizeWritten != nullptr) *sizeWritten = sizeof(int);
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   const void* rowStart, const void* rowEnd, const void* colIndices,
                                   const void* values, cudaDataType_t offsetType, cudaDataType_t indexType,
                                   cudaDataType_t valueType, cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t indexBase) {
    if (matrix == nullptr || rowStart == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    if (nrows < 1 || ncols < 1 || nnz < 0) return CUDSS_STATUS_INVALID_VALUE;
    if (nnz > 0 && (colIndices == nullptr || values == nullptr)) return CUDSS_STATUS_INVALID_VALUE;
    if (mtype < CUDSS_MTYPE_GENERAL || mtype > CUDSS_MTYPE_HPD) return CUDSS_STATUS_INVALID_VALUE;
    if (mview < CUDSS_MVIEW_FULL || mview > CUDSS_MVIEW_UPPER) return CUDSS_STATUS_INVALID_VALUE;
    if (indexBase != CUDSS_BASE_ZERO && indexBase != CUDSS_BASE_ONE) return CUDSS_STATUS_INVALID_VALUE;
    // CHOLMOD's int interface: 32-bit offsets, indices and sizes.
    if (offsetType != CUDA_R_32I || indexType != CUDA_R_32I || valueType != CUDA_R_64F)
        return CUDSS_STATUS_NOT_SUPPORTED;
    if (nrows != ncols || nrows >= std::numeric_limits<int>::max() || nnz > std::numeric_limits<int>::max())
        return CUDSS_STATUS_NOT_SUPPORTED;
    if (rowEnd != nullptr || mtype != CUDSS_MTYPE_SPD || indexBase != CUDSS_BASE_ZERO)
        return CUDSS_STATUS_NOT_SUPPORTED;
    velmora_cudss_matrix* m = new (std::nothrow) velmora_cudss_matrix;
    if (m == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
    m->kind = velmora_cudss_matrix::Kind::csr;
    m->nrows = nrows;
    m->ncols = ncols;
    m->nnz = nnz;
    m->row_start = static_cast<const int*>(rowStart);
    m->col_indices = static_cast<const int*>(colIndices);
    m->values = const_cast<double*>(static_cast<const double*>(values));
    m->view = mview;
    matrices().add(m);
    *matrix = m;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  const void* values, cudaDataType_t valueType, cudssLayout_t layout) {
    if (matrix == nullptr || values == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    if (nrows < 1 || ncols < 1 || ld < nrows) return CUDSS_STATUS_INVALID_VALUE;
    if (layout != CUDSS_LAYOUT_COL_MAJOR && layout != CUDSS_LAYOUT_ROW_MAJOR) return CUDSS_STATUS_INVALID_VALUE;
    if (valueType != CUDA_R_64F || layout != CUDSS_LAYOUT_COL_MAJOR) return CUDSS_STATUS_NOT_SUPPORTED;
    velmora_cudss_matrix* m = new (std::nothrow) velmora_cudss_matrix;
    if (m == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
    m->kind = velmora_cudss_matrix::Kind::dense;
    m->nrows = nrows;
    m->ncols = ncols;
    m->ld = ld;
    m->values = const_cast<double*>(static_cast<const double*>(values));
    matrices().add(m);
    *matrix = m;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix) {
    if (!matrices().remove(matrix)) return CUDSS_STATUS_INVALID_VALUE;
    delete matrix;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, const cudssConfig_t config, cudssData_t data,
                           const cudssMatrix_t inputMatrix, cudssMatrix_t solution, const cudssMatrix_t rhs) {
    if (!handles().contains(handle) || !configs().contains(config) || !datas().contains(data) ||
        data->owner != handle)
        return CUDSS_STATUS_INVALID_VALUE;
    if (phase <= 0 || (phase & ~kKnownPhases) != 0) return CUDSS_STATUS_INVALID_VALUE;
    const int solve_bits = phase & CUDSS_PHASE_SOLVE;
    if ((phase & CUDSS_PHASE_REFACTORIZATION) != 0 || (solve_bits != 0 && solve_bits != CUDSS_PHASE_SOLVE))
        return CUDSS_STATUS_NOT_SUPPORTED;
    const bool needs_matrix = (phase & (CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION)) != 0;
    if (needs_matrix && !is_csr(inputMatrix)) return CUDSS_STATUS_INVALID_VALUE;
    if (solve_bits != 0 && (!is_dense(solution) || !is_dense(rhs))) return CUDSS_STATUS_INVALID_VALUE;

    // A failure of earlier stream work on this data object is reported first.
    const int earlier = data->deferred_status.exchange(CUDSS_STATUS_SUCCESS);
    if (earlier != CUDSS_STATUS_SUCCESS) return static_cast<cudssStatus_t>(earlier);

    // Sub-phases in their natural order; the first failure ends the call.
    cudssStatus_t st = CUDSS_STATUS_SUCCESS;
    const bool analysis = (phase & (CUDSS_PHASE_REORDERING | CUDSS_PHASE_SYMBOLIC_FACTORIZATION)) != 0;
    if (analysis) {
        // The analysis reads the pattern on the host: the stream's work first.
        if (cudaStreamSynchronize(handle->stream) != cudaSuccess) return CUDSS_STATUS_EXECUTION_FAILED;
        data->factorisation_issued = false;
    }
    if ((phase & CUDSS_PHASE_REORDERING) != 0) st = analyse(*data, *inputMatrix);
    if (st == CUDSS_STATUS_SUCCESS && (phase & CUDSS_PHASE_SYMBOLIC_FACTORIZATION) != 0 &&
        !same_pattern(*data, *inputMatrix))
        st = analyse(*data, *inputMatrix);
    if (st != CUDSS_STATUS_SUCCESS) return st;

    // Stream work: `run` on the handle's stream, its failure kept for the
    // next call.
    velmora_cudss_data* d = data;
    auto issue = [&](auto run) {
        d->queued.fetch_add(1);
        const cudaError_t err = velmora::host_runtime::submit(handle->stream, [d, run] {
            const cudssStatus_t status = run(*d);
            if (status != CUDSS_STATUS_SUCCESS) {
                int expected = CUDSS_STATUS_SUCCESS;
                d->deferred_status.compare_exchange_strong(expected, status);
            }
            d->queued.fetch_sub(1);
        });
        if (err != cudaSuccess) {
            d->queued.fetch_sub(1);
            return CUDSS_STATUS_EXECUTION_FAILED;
        }
        return CUDSS_STATUS_SUCCESS;
    };
    if ((phase & CUDSS_PHASE_FACTORIZATION) != 0) {
        if (data->L == nullptr) return CUDSS_STATUS_INVALID_VALUE;  // no analysis
        const velmora_cudss_matrix A = *inputMatrix;
        st = issue([A](velmora_cudss_data& dd) { return factorise(dd, A); });
        if (st != CUDSS_STATUS_SUCCESS) return st;
        data->factorisation_issued = true;
    }
    if (solve_bits != 0) {
        if (!data->factorisation_issued) return CUDSS_STATUS_INVALID_VALUE;
        if (solution->nrows != data->n || rhs->nrows != data->n || solution->ncols != rhs->ncols)
            return CUDSS_STATUS_INVALID_VALUE;
        const velmora_cudss_matrix X = *solution, B = *rhs;
        st = issue([X, B](velmora_cudss_data& dd) { return solve(dd, X, B); });
        if (st != CUDSS_STATUS_SUCCESS) return st;
    }
    // Work that ran at once (host target) reports its failure here.
    return static_cast<cudssStatus_t>(data->deferred_status.exchange(CUDSS_STATUS_SUCCESS));
}
