// cuDSS stand-in for the host and emulated targets: the subset of the cuDSS
// API that the sparse Cholesky solver calls, implemented over CHOLMOD
// (cudss_cholmod.cpp). Names, signatures and enumerator values follow the
// public cuDSS API so that the same driver source compiles against the real
// library on the cuda target; the declarations are our own.
//
// What the stand-in supports:
//   * CSR matrices with 32-bit offsets and indices, float64 values, zero-based,
//     of type SPD (views LOWER, UPPER or FULL; the other triangle is ignored);
//   * dense column-major float64 right-hand sides and solutions, any number of
//     columns, leading dimension >= rows;
//   * the phases REORDERING, SYMBOLIC_FACTORIZATION, ANALYSIS, FACTORIZATION
//     and SOLVE (all solve sub-phases together), alone or combined.
// Anything else returns CUDSS_STATUS_NOT_SUPPORTED; invalid arguments (null or
// destroyed objects, enumerators out of range, phases run before the objects
// they need are bound or computed, a malformed CSR pattern, a factorisation
// of a pattern other than the analysed one) return CUDSS_STATUS_INVALID_VALUE.
// A matrix that is not positive definite is not an error (as with the real
// library's default settings): the phases succeed, the solution is no
// solution (zeros here; the real library gives whatever the broken factor
// yields), and only the data query CUDSS_DATA_INFO tells.
//
// Streams: the analysis phases wait for the handle's stream and run on the
// calling thread; FACTORIZATION and SOLVE are work on the handle's stream,
// like every stream operation of the host runtime layer (queued on the
// emulated target, run at once on the host target). See cudss_cholmod.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../host_runtime.h"  // cudaStream_t, cudaDataType_t

struct velmora_cudss_context;
struct velmora_cudss_config;
struct velmora_cudss_data;
struct velmora_cudss_matrix;

typedef velmora_cudss_context* cudssHandle_t;
typedef velmora_cudss_config* cudssConfig_t;
typedef velmora_cudss_data* cudssData_t;
typedef velmora_cudss_matrix* cudssMatrix_t;

typedef enum cudssStatus_t {
    CUDSS_STATUS_SUCCESS = 0,
    CUDSS_STATUS_NOT_INITIALIZED = 1,
    CUDSS_STATUS_ALLOC_FAILED = 2,
    CUDSS_STATUS_INVALID_VALUE = 3,
    CUDSS_STATUS_NOT_SUPPORTED = 4,
    CUDSS_STATUS_EXECUTION_FAILED = 5,
    CUDSS_STATUS_INTERNAL_ERROR = 6,
} cudssStatus_t;

// Phases are bit flags; cudssExecute takes an int so that they can be combined.
typedef enum cudssPhase_t {
    CUDSS_PHASE_REORDERING = 1,
    CUDSS_PHASE_SYMBOLIC_FACTORIZATION = 2,
    CUDSS_PHASE_ANALYSIS = 3,
    CUDSS_PHASE_FACTORIZATION = 4,
    CUDSS_PHASE_REFACTORIZATION = 8,
    CUDSS_PHASE_SOLVE_FWD_PERM = 16,
    CUDSS_PHASE_SOLVE_FWD = 32,
    CUDSS_PHASE_SOLVE_DIAG = 64,
    CUDSS_PHASE_SOLVE_BWD = 128,
    CUDSS_PHASE_SOLVE_BWD_PERM = 256,
    CUDSS_PHASE_SOLVE_REFINEMENT = 512,
    CUDSS_PHASE_SOLVE = 1008,  // every solve sub-phase
} cudssPhase_t;

typedef enum cudssMatrixType_t {
    CUDSS_MTYPE_GENERAL = 0,
    CUDSS_MTYPE_SYMMETRIC = 1,
    CUDSS_MTYPE_HERMITIAN = 2,
    CUDSS_MTYPE_SPD = 3,
    CUDSS_MTYPE_HPD = 4,
} cudssMatrixType_t;

typedef enum cudssMatrixViewType_t {
    CUDSS_MVIEW_FULL = 0,
    CUDSS_MVIEW_LOWER = 1,
    CUDSS_MVIEW_UPPER = 2,
} cudssMatrixViewType_t;

typedef enum cudssIndexBase_t {
    CUDSS_BASE_ZERO = 0,
    CUDSS_BASE_ONE = 1,
} cudssIndexBase_t;

typedef enum cudssLayout_t {
    CUDSS_LAYOUT_COL_MAJOR = 0,
    CUDSS_LAYOUT_ROW_MAJOR = 1,
} cudssLayout_t;

// Only the reordering algorithm can be set (to its default).
typedef enum cudssConfigParam_t {
    CUDSS_CONFIG_REORDERING_ALG = 0,
} cudssConfigParam_t;

// Data queries: CUDSS_DATA_INFO (an int) is 0 after a successful
// factorisation and positive when it broke down (the 1-based position, in
// the factor's ordering, of the first pivot that was not positive).
typedef enum cudssDataParam_t {
    CUDSS_DATA_INFO = 0,
} cudssDataParam_t;

typedef enum cudssReorderingAlg_t {
    CUDSS_REORDERING_ALG_DEFAULT = 0,
} cudssReorderingAlg_t;

cudssStatus_t cudssCreate(cudssHandle_t* handle);
cudssStatus_t cudssDestroy(cudssHandle_t handle);
cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream);

cudssStatus_t cudssConfigCreate(cudssConfig_t* config);
cudssStatus_t cudssConfigDestroy(cudssConfig_t config);
cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, const void* value, size_t sizeInBytes);

cudssStatus_t cudssDataCreate(const cudssHandle_t handle, cudssData_t* data);
cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data);
// Reads a data parameter; waits for the handle's stream (the factorisation's
// outcome is known once it has run). Only CUDSS_DATA_INFO is supported.
cudssStatus_t cudssDataGet(cudssHandle_t handle, cudssData_t data, cudssDataParam_t param, void* value,
                           size_t sizeInBytes, size_t* sizeWritten);

// Descriptors record pointers and sizes only; the arrays stay the caller's.
// rowEnd must be null (start pointers only).
cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   const void* rowStart, const void* rowEnd, const void* colIndices,
                                   const void* values, cudaDataType_t offsetType, cudaDataType_t indexType,
                                   cudaDataType_t valueType, cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t indexBase);
cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  const void* values, cudaDataType_t valueType, cudssLayout_t layout);
cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix);

// Runs `phase` (one cudssPhase_t or a bitwise combination) on the input
// matrix, the solution and the right-hand side.
cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, const cudssConfig_t config, cudssData_t data,
                           const cudssMatrix_t inputMatrix, cudssMatrix_t solution, const cudssMatrix_t rhs);
