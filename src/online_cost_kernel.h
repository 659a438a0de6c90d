// Launchers on costs computed from two point clouds instead of read from an
// n x m matrix: c_ij = cost_from_squared_distance(||x_i - y_j||^2) of
// common/point_cost.h, formed in registers in every pass over the entries,
// so that a problem needs O((n + m) d) memory. Implemented in
// src/cuda/online_cost_kernel.cu (cuda, emulated) and
// src/host/online_cost_kernel.cpp (host).
//
// Each launcher works on rows of the plan; the column forms are the row
// forms on the swapped clouds (swapped(), with alpha and beta swapped), so
// that a column's terms are summed in the same order as a row's.
#pragma once

#include "common/point_cost.h"
#include "platform/platform.h"

// Device memory (host memory on host and emulated). X is n x d and Y m x d,
// row-major; Xt (d x n) and Yt (d x m) are their transposes, which the host
// loops run along (one coordinate of consecutive points is contiguous).
struct PointClouds {
    const double* X = nullptr;
    const double* Y = nullptr;
    const double* Xt = nullptr;
    const double* Yt = nullptr;
    int n = 0, m = 0, d = 0;
    int metric = velmora::kSqEuclidean;
    double scale = 1.0;

    // The clouds with rows and columns exchanged: the costs of P^T.
    PointClouds swapped() const { return PointClouds{Y, X, Yt, Xt, m, n, d, metric, scale}; }
};

// alpha_i = reg * (log a_i - LSE_j (beta_j - c_ij) / reg) for the n rows of
// pc. The beta update is this launcher on pc.swapped() with (alpha, log b).
// Each row's log-sum-exp is one pass over the columns with a running
// maximum; the terms are added in column order within fixed tiles.
void compute_optimal_alpha_online(const PointClouds& pc, const double* beta, const double* log_a, double* alpha,
                                  double reg, cudaStream_t stream);

// out = P V: out_i,: = sum_j P_ij V_j,: with P_ij = exp(((alpha_i + beta_j)
// - c_ij) / reg) (plan_exponent of ot_math.h), V m x k and out n x k,
// row-major; terms added in column order. P^T U is this launcher on
// pc.swapped() with alpha and beta swapped. k = 1 and V = 1 gives the row
// sums.
void compute_plan_apply_online(const PointClouds& pc, const double* alpha, const double* beta, double reg,
                               const double* V, int k, double* out, cudaStream_t stream);

// The block rows [i0, i1) x columns [j0, j1) of P into out, row-major,
// (i1 - i0) x (j1 - j0).
void compute_plan_block_online(const PointClouds& pc, const double* alpha, const double* beta, double reg, int i0,
                               int i1, int j0, int j1, double* out, cudaStream_t stream);

// Per row, sum_j P_ij c_ij into out (n entries); their sum is <P, C>.
void compute_plan_cost_rows_online(const PointClouds& pc, const double* alpha, const double* beta, double reg,
                                   double* out, cudaStream_t stream);
