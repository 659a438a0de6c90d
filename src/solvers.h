// Core entries of the solvers. Shared by every front-end; the trailing two
// flags say whether the input and output pointers are device memory.
#pragma once

#include <cstddef>

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device);

// How a cuda_sinkhorn_splr run ended, besides its iteration count.
struct SplrRunInfo {
    // The iterate could not improve any further: its objective changes were
    // lost in rounding and its gradient norm stopped falling, above tol. The
    // run returned the iterate with the smallest gradient norm it met.
    bool stalled = false;
    double gnorm = 0.0;  // reduced gradient norm of the returned iterate
    // Steps taken on the approximate Wolfe conditions, where the objective
    // change was lost in rounding; 0 for a run that never came near there.
    int rounding_steps = 0;
};

// density_max: largest fraction of plan entries kept in the sparse Hessian;
// shift_max: cap of its diagonal shift; sparsity_pattern_cycle (>= 1):
// iterations between pattern refreshes; candidate_sinkhorn_iter: 0 none,
// k > 0 sweeps per candidate, < 0 sweep until the factorisation is due.
void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool inputs_on_device, bool outputs_on_device, SplrRunInfo* info = nullptr);

// Device memory a call allocates (on host and emulated, host memory), about:
// what the front-ends compare with what the process can get before a call.
// The plan returned to the caller is not included.
size_t sinkhorn_bcd_device_bytes(int n, int m, bool inputs_on_device, bool outputs_on_device);
size_t sinkhorn_splr_device_bytes(int n, int m, double density_max, bool inputs_on_device);
