// The cost between two points, computed where it is used: every
// implementation of an online launcher forms it in this order, so that host
// and CUDA differ only by how their exp and log-sum-exp round. (The host's
// baseline loops, for CPUs without FMA, round t * t before adding it: their
// costs differ from these in the last bits.)
#pragma once

#include <cmath>

#include "platform/platform.h"

namespace velmora {

enum PointMetric : int {
    kSqEuclidean = 0,  // scale * ||x - y||^2
    kEuclidean = 1,    // scale * ||x - y||
};

// The squared distance accumulated one coordinate at a time, in coordinate
// order: t = x_k - y_k, then sq = fma(t, t, sq).
VELMORA_HD double squared_distance_step(double x_k, double y_k, double sq) {
    const double t = x_k - y_k;
    return fma(t, t, sq);
}

// The cost from the squared distance.
VELMORA_HD double cost_from_squared_distance(double sq, int metric, double scale) {
    return scale * (metric == kEuclidean ? sqrt(sq) : sq);
}

}  // namespace velmora
