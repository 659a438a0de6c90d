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

// c_j = scale * sq_j or scale * sqrt(sq_j) over a tile of squared distances.
inline __attribute__((always_inline)) void scale_costs(const PointClouds& pc, int w, double* c) {
    const double scale = pc.scale;
    if (pc.metric == velmora::kEuclidean) {
#pragma omp simd
        for (int j = 0; j < w; ++j) c[j] = scale * __builtin_sqrt(c[j]);
    } else {
#pragma omp simd
        for (int j = 0; j < w; ++j) c[j] = scale * c[j];
    }
}

// tile_costs below for D coordinates known at compile time: each cost is
// accumulated in a register over its coordinates in one pass over the tile.
template <bool kFma, int D>
inline __attribute__((always_inline)) void tile_costs_of(const double* xi, const PointClouds& pc, int j0, int w,
                                                         double* c) {
    const long long m = pc.m;
    double x[D];
    const double* y[D];
    for (int k = 0; k < D; ++k) {
        x[k] = xi[k];
        y[k] = pc.Yt + k * m + j0;
    }
    const double scale = pc.scale;
    const bool euclidean = pc.metric == velmora::kEuclidean;
#pragma omp simd
    for (int j = 0; j < w; ++j) {
        double sq = 0.0;
        for (int k = 0; k < D; ++k) {
            const double t = x[k] - y[k][j];
            if constexpr (kFma) {
                sq = __builtin_fma(t, t, sq);
            } else {
                sq = t * t + sq;
            }
        }
        c[j] = scale * (euclidean ? __builtin_sqrt(sq) : sq);
    }
}

// The squared distances over the coordinates k0 .. k0 + D - 1 added into
// sq (sq = 0 before the first), D coordinates per pass over the tile.
template <bool kFma, int D>
inline __attribute__((always_inline)) void add_coordinates(const double* xi, const PointClouds& pc, int k0, int j0,
                                                           int w, double* sq) {
    const long long m = pc.m;
    double x[D];
    const double* y[D];
    for (int k = 0; k < D; ++k) {
        x[k] = xi[k0 + k];
        y[k] = pc.Yt + (k0 + k) * m + j0;
    }
#pragma omp simd
    for (int j = 0; j < w; ++j) {
        double s = sq[j];
        for (int k = 0; k < D; ++k) {
            const double t = x[k] - y[k][j];
            if constexpr (kFma) {
                s = __builtin_fma(t, t, s);
            } else {
                s = t * t + s;
            }
        }
        sq[j] = s;
    }
}

// The costs c_j between the point xi and the points j0 .. j0 + w - 1 of
// pc.Y, along the transposed cloud (contiguous): one pass over the tile for
// up to 4 coordinates, one per 8 coordinates beyond. Every form adds the
// coordinates in order, so all give the same bits.
template <bool kFma>
inline __attribute__((always_inline)) void tile_costs(const double* xi, const PointClouds& pc, int j0, int w,
                                                      double* c) {
    switch (pc.d) {
        case 1: return tile_costs_of<kFma, 1>(xi, pc, j0, w, c);
        case 2: return tile_costs_of<kFma, 2>(xi, pc, j0, w, c);
        case 3: return tile_costs_of<kFma, 3>(xi, pc, j0, w, c);
        case 4: return tile_costs_of<kFma, 4>(xi, pc, j0, w, c);
        default: break;
    }
    for (int j = 0; j < w; ++j) c[j] = 0.0;
    int k = 0;
    for (; k + 8 <= pc.d; k += 8) add_coordinates<kFma, 8>(xi, pc, k, j0, w, c);
    for (; k < pc.d; ++k) add_coordinates<kFma, 1>(xi, pc, k, j0, w, c);
    scale_costs(pc, w, c);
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
