// The exact step of a relaxed SPLR iterate along the mass direction
// (+1 on alpha, -1 on beta). It leaves every plan entry as it is and changes
// only the marginal terms: t_a scales by exp(-k / lambda_a), t_b by
// exp(k / lambda_b), and a held side's term -<x, w> by -k |a| (rows) or
// +k |b| (columns). The derivative along the direction,
// -S_a exp(-k / lambda_a) + S_b exp(k / lambda_b) (S the targets' sums, a
// held side's factor 1), vanishes at
//   k = (log S_a - log S_b) / (1 / lambda_a + 1 / lambda_b),
// 1 / lambda being 0 on a held side. The objective is convex in k, so the
// step never raises it. This direction has curvature about sum t / lambda,
// tiny against the plan's, so a sparse Hessian model resolves it badly.
#pragma once

#include <cmath>

#include "sinkhorn_splr_kernel.h"

namespace velmora::splr {

struct MassTranslation {
    double k = 0.0;                  // 0: no step (both sides held, or sums that fix none)
    double scale_a = 1.0, scale_b = 1.0;  // of the row and the column targets
    double objective_change = 0.0;   // of the dual objective
    double gradient_squares = 0.0;   // ||grad||^2 after the step
};

// The step from the balance sums of an evaluation (SplrMarginalTerms).
inline MassTranslation mass_translation(const double* balance, double lambda_a, double lambda_b) {
    MassTranslation r;
    const double* sa = balance;
    const double* sb = balance + 4;
    r.gradient_squares = sa[kBalanceGradSquares] + sb[kBalanceGradSquares];
    const bool held_a = holds_exactly(lambda_a), held_b = holds_exactly(lambda_b);
    const double S_a = sa[kBalanceTargetSum], S_b = sb[kBalanceTargetSum];
    if ((held_a && held_b) || !(S_a > 0.0 && S_b > 0.0) || !std::isfinite(S_a) || !std::isfinite(S_b)) return r;
    const double curvature = (held_a ? 0.0 : 1.0 / lambda_a) + (held_b ? 0.0 : 1.0 / lambda_b);
    const double k = (std::log(S_a) - std::log(S_b)) / curvature;
    if (!std::isfinite(k) || k == 0.0) return r;
    r.k = k;
    // exp(x) - 1 of each side's factor, whose difference from 1 is what
    // moves the gradient and the objective.
    const double da = held_a ? 0.0 : std::expm1(-k / lambda_a);
    const double db = held_b ? 0.0 : std::expm1(k / lambda_b);
    r.scale_a = 1.0 + da;
    r.scale_b = 1.0 + db;
    r.objective_change = (held_a ? -k * S_a : lambda_a * S_a * da) + (held_b ? k * S_b : lambda_b * S_b * db);
    // The new gradient is g - d t on each side: ||g||^2 - 2 d <g, t> + d^2 ||t||^2,
    // written around the old norm so that a small change does not cancel.
    auto side = [](const double* s, double d) {
        return s[kBalanceGradSquares] + d * (d * s[kBalanceTargetSquares] - 2.0 * s[kBalanceGradTarget]);
    };
    const double gsq = side(sa, da) + side(sb, db);
    r.gradient_squares = gsq > 0.0 ? gsq : 0.0;
    return r;
}

}  // namespace velmora::splr
