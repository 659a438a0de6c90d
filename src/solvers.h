// Core entries of the solvers. Shared by every front-end; the trailing two
// flags say whether the input and output pointers are device memory.
#pragma once

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device);

// density_max: largest fraction of plan entries kept in the sparse Hessian;
// shift_max: cap of its diagonal shift; sparsity_pattern_cycle (>= 1):
// iterations between pattern refreshes; candidate_sinkhorn_iter: 0 none,
// k > 0 sweeps per candidate, < 0 sweep until the factorisation is due.
void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool inputs_on_device, bool outputs_on_device);
