// Launchers of the cost shift: row minima r of M, column minima s of
// M - r, and the shifted costs M'_ij = (M_ij - r_i) - s_j. The shift leaves
// every plan unchanged and moves the potentials by r and s; it keeps
// alpha_i + beta_j - M_ij resolvable when the costs sit far from zero
// against reg. Only allowed pairs (M_ij < +inf) count; a row or column with
// none gets 0. Implemented in src/cuda/cost_shift_kernel.cu (cuda, emulated)
// and src/host/cost_shift_kernel.cpp (host). Used by core/cost_shift.cpp.
#pragma once

#include "platform/platform.h"

// r_i = min_j M_ij.
void compute_cost_row_min(const double* M, double* r, int n, int m, cudaStream_t stream);
// s_j = min_i (M_ij - r_i), and top_j = max_i (M_ij - r_i) - s_j: the range
// of column j once shifted.
void compute_cost_col_min(const double* M, const double* r, double* s, double* top, int n, int m,
                          cudaStream_t stream);
// out_ij = (M_ij - r_i) - s_j; +inf stays +inf. `out` may be M itself.
void apply_cost_shift(const double* M, const double* r, const double* s, double* out, int n, int m,
                      cudaStream_t stream);
