// Host launcher of the one-wait iterate difference (declared in
// sinkhorn_bcd_kernel.h). Host memory is device memory here and the host
// launchers run eagerly, so the plain difference is already one pass with no
// allocation and no wait; the partials are not needed.
#include "sinkhorn_bcd_kernel.h"

double compute_iter_difference_fused(const double* alpha, const double* beta, const double* alpha_prev,
                                     const double* beta_prev, int n, int m, double*, cudaStream_t) {
    return compute_iter_difference(alpha, beta, alpha_prev, beta_prev, n, m);
}
