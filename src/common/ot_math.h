// Arithmetic that every implementation of a launcher shares to the bit: the
// order of operations here is part of the result.
#pragma once

#include <cmath>

#include "platform/platform.h"

namespace velmora {

// Exponent of a plan entry: the duals are added first, then the cost is
// subtracted, then a correctly rounded division (never a multiplication by 1/reg).
VELMORA_HD double plan_exponent(double alpha_i, double beta_j, double M_ij, double reg) {
    return ((alpha_i + beta_j) - M_ij) / reg;
}

// Exponent of one term of a dual update: (other potential - cost) / reg.
VELMORA_HD double update_exponent(double other, double M_ij, double reg) { return (other - M_ij) / reg; }

// Dual update from a max-shifted log-sum-exp: (log w - (max + log sum)) * reg.
VELMORA_HD double dual_from_logsumexp(double log_w, double max, double sum, double reg) {
    return (log_w - (max + log(sum))) * reg;
}

// The shift c that best aligns two dual differences, given the sums of the
// current and previous potentials.
VELMORA_HD double difference_shift(double sum_alpha, double sum_beta, double sum_alpha_prev, double sum_beta_prev,
                                   int n, int m) {
    const double N = static_cast<double>(n + m);
    return (sum_beta - sum_alpha) / N - (sum_beta_prev - sum_alpha_prev) / N;
}

// Shifted squared difference (x - y + c)^2 of the iterate-difference test.
struct SquaredDiffWithShift {
    double c;
    VELMORA_HD double operator()(double x, double y) const {
        const double d = x - y + c;
        return d * d;
    }
};

}  // namespace velmora
