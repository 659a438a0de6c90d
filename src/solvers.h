// Core entries of the solvers. Shared by every front-end; the trailing two
// flags say whether the input and output pointers are device memory.
#pragma once

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device);
