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

// Flat Hessian position of the stored plan entry t = i * (m - 1) + j
// (j < m - 1): row n + j, column i, of a Hessian of n + m - 1 rows. The
// positions are computed where they are needed instead of being stored.
VELMORA_HD long long plan_entry_position(long long t, int n, int m) {
    const long long Hsize = static_cast<long long>(n) + m - 1;
    const long long i = t / (m - 1);
    const long long j = t - i * (m - 1);
    return (n + j) * Hsize + i;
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

// Trial iterate of the line search, one entry: gamma_prev_k + step * direc_k
// with one rounding.
VELMORA_HD double line_search_trial(double gamma_prev_k, double direc_k, double step) {
    return fma(direc_k, step, gamma_prev_k);
}

// Coefficients of the rank-two correction of the search direction, from
// S_sg = s.grad, S_ysoly = y.sol_y, S_yd = y.direc and ys = y.s, evaluated in
// this order: t1 = 1 / reg, t2 = S_ysoly / ys, t3 = S_sg / ys, t4 = S_yd / ys;
// along s: (t1 + t2) * t3 - t4; along sol_y: t3.
struct LowRankCoefficients {
    double s;
    double sol_y;
};

VELMORA_HD LowRankCoefficients low_rank_coefficients(double S_sg, double S_ysoly, double S_yd, double ys, double reg) {
    const double t1 = 1.0 / reg;
    const double t2 = S_ysoly / ys;
    const double t3 = S_sg / ys;
    const double t4 = S_yd / ys;
    return LowRankCoefficients{(t1 + t2) * t3 - t4, t3};
}

// One entry of the corrected direction: fma(s_i, c.s, -(sol_y_i * c.sol_y)),
// i.e. s_i * c.s - sol_y_i * c.sol_y with the first product unrounded, then
// + direc_i.
VELMORA_HD double low_rank_update(double direc_i, double s_i, double sol_y_i, const LowRankCoefficients& c) {
    return fma(s_i, c.s, -(sol_y_i * c.sol_y)) + direc_i;
}

}  // namespace velmora
