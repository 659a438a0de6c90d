// Costs between points for the host launchers on point clouds
// (online_cost_kernel.cpp, splr_online_kernel.cpp), in the order of
// common/point_cost.h: t = x_k - y_k, sq = fma(t, t, sq) over the
// coordinates, then scale * sq or scale * sqrt(sq). The kFma forms are for
// functions compiled for FMA hardware; the baseline (kFma false) rounds
// t * t before adding it, so its costs differ from those in the last bits.
#pragma once

#include "common/point_cost.h"
#include "online_cost_kernel.h"

namespace velmora::host {

// The costs c_j between the point xi and the points j0 .. j0 + w - 1 of
// pc.Y, a coordinate at a time along the transposed cloud (contiguous).
template <bool kFma>
inline __attribute__((always_inline)) void tile_costs(const double* xi, const PointClouds& pc, int j0, int w,
                                                      double* c) {
    const long long m = pc.m;
    for (int j = 0; j < w; ++j) c[j] = 0.0;
    for (int k = 0; k < pc.d; ++k) {
        const double xk = xi[k];
        const double* y = pc.Yt + k * m + j0;
#pragma omp simd
        for (int j = 0; j < w; ++j) {
            const double t = xk - y[j];
            if constexpr (kFma) {
                c[j] = __builtin_fma(t, t, c[j]);
            } else {
                c[j] = t * t + c[j];
            }
        }
    }
    const double scale = pc.scale;
    if (pc.metric == velmora::kEuclidean) {
#pragma omp simd
        for (int j = 0; j < w; ++j) c[j] = scale * __builtin_sqrt(c[j]);
    } else {
#pragma omp simd
        for (int j = 0; j < w; ++j) c[j] = scale * c[j];
    }
}

// The cost between the points xi and yj (row-major, d coordinates each),
// with the bits of tile_costs<kFma>.
template <bool kFma>
inline __attribute__((always_inline)) double point_cost(const double* xi, const double* yj, const PointClouds& pc) {
    double sq = 0.0;
    for (int k = 0; k < pc.d; ++k) {
        const double t = xi[k] - yj[k];
        if constexpr (kFma) {
            sq = __builtin_fma(t, t, sq);
        } else {
            sq = t * t + sq;
        }
    }
    return pc.scale * (pc.metric == velmora::kEuclidean ? __builtin_sqrt(sq) : sq);
}

}  // namespace velmora::host
