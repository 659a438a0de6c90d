// The log-domain dual updates of sinkhorn_bcd_kernel.cu with a gate, for the
// scaling form's fall-back (sinkhorn_bcd_scaled.cu): with a gate, the
// update's kernels run only when *gate equals epoch (read on the device), so
// that the host decides nothing and waits for nothing. A null gate runs them
// always: compute_optimal_alpha/beta. Internal to the kernel sources.
#pragma once

#include "platform/platform.h"

void launch_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                          int m, cudaStream_t stream, const long long* gate, long long epoch);
void launch_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                         int m, cudaStream_t stream, const long long* gate, long long epoch);
