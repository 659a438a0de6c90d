// Strong-Wolfe line search with safeguarded cubic and quadratic interpolation.
//
// The search works on the modified function
//     psi(alpha) = (f(alpha) - f0) - alpha * c1 * dg0,
// whose non-positive values are exactly the steps with sufficient decrease.
// It keeps an interval [alpha_lo, alpha_hi] (in either order), alpha_lo being
// the end with the lowest psi seen so far, and chooses each new trial by
// interpolating the two ends (step_select), by extrapolating while psi still
// falls, or by bisection when the interval shrinks too slowly.
//
// Near the optimum the decrease of a good step, about half its directional
// derivative, falls below the rounding of objective values of order one, and
// the sufficient-decrease test then judges noise: every search would spend
// its budget. A trial whose objective lies within the caller's rounding bound
// of f0 is therefore also judged by its derivative alone (the approximate
// Wolfe conditions of Hager and Zhang's CG_DESCENT), after the strong test
// has failed, so that wherever objective changes are resolvable the search
// takes exactly the trials and the step it takes without that test.
#include "core/line_search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace velmora::splr {

namespace {

constexpr double kC1 = 1e-4;                   // sufficient decrease
constexpr double kC2 = 0.9;                    // curvature
constexpr double kStepMin = 1e-10;
constexpr double kStepMax = 2.0;
constexpr int kBudget = 20;                    // evaluations per search
constexpr double kExtrapolation = 1.1;         // growth beyond the interval
constexpr double kSafeguard = 0.66;            // bound fraction and width test
constexpr double kShrinkCap = 0.5833333333333334;  // 7/12
constexpr double kInitialGrowth = 1.5;         // first trial from the last kept step
constexpr double kInitialCap = 1.0;
constexpr double kSecantReach = 4.0;           // secant step past a trial lost in rounding:
constexpr double kSecantGain = 1.2;            //   at most this far, and only when at least this far

}  // namespace

double cubic_minimizer(double a, double b, double fa, double fb, double ga, double gb, bool& exists) {
    // The cubic scaled by (b - a)^3 is z3 x^3 + z2 x^2 + z1 x + const, so its
    // stationary points are the roots of 3 z3 x^2 + 2 z2 x + z1.
    const double ba = b - a;
    const double apb = a + b;
    const double fba = fb - fa;
    const double gba = gb - ga;
    const double z3 = (ga + gb) * ba - 2.0 * fba;
    const double z2 = 0.5 * (gba * ba * ba - 3.0 * apb * z3);
    const double z1 = fba * ba * ba - apb * z2 - (a * apb + b * b) * z3;

    double result;
    if (std::fabs(z3) < DBL_EPSILON * std::fabs(z2) || std::fabs(z3) < DBL_EPSILON * std::fabs(z1)) {
        // No cubic term to speak of: the quadratic z2 x^2 + z1 x has a
        // minimum only when it opens upwards along the direction a -> b.
        exists = (z2 * ba > 0.0);
        if (!exists) return b;
        result = -0.5 * z1 / z2;
    } else {
        // Roots -u +- sqrt(u^2 - u v); real when v / u <= 1.
        const double u = z2 / (3.0 * z3);
        const double v = z1 / z2;
        exists = (v / u <= 1.0);
        if (!exists) return b;
        double r1, r2;
        if (std::fabs(u) >= std::fabs(v)) {
            const double w = 1.0 + std::sqrt(1.0 - v / u);
            r1 = -u * w;
            r2 = -v / w;
        } else {
            const double q = std::sqrt(std::fabs(u)) * std::sqrt(std::fabs(v)) * std::sqrt(1.0 - u / v);
            r1 = -u - q;
            r2 = -u + q;
        }
        // The local minimum is the root where the cubic's second derivative
        // is positive: the larger root when the leading coefficient is.
        result = (z3 * ba > 0.0) ? std::max(r1, r2) : std::min(r1, r2);
    }
    // z2 = 0 with z3 != 0 (v infinite) and overflow end here as NaN or inf:
    // no usable minimiser.
    if (!std::isfinite(result)) {
        exists = false;
        return b;
    }
    return result;
}

double step_select(double al, double au, double at, double fl, double fu, double ft, double gl, double gu, double gt) {
    if (al == au) return al;
    if (!std::isfinite(ft) || !std::isfinite(gt)) return 0.5 * (al + at);

    bool ac_exists = false;
    const double ac = cubic_minimizer(al, at, fl, ft, gl, gt, ac_exists);

    if (ft > fl) {
        // The trial is worse than the best end: the minimum lies between them.
        const double d = at - al;
        const double aq = al + 0.5 * d * d * gl / (fl - ft + gl * d);
        if (!ac_exists) return aq;
        if (std::fabs(ac - al) < std::fabs(aq - al)) return ac;
        return 0.5 * (aq + ac);
    }

    const double as = al + gl / (gl - gt) * (at - al);
    if (gt * gl < 0.0) {
        // The derivative changes sign between al and at.
        return (std::fabs(ac - at) >= std::fabs(as - at)) ? ac : as;
    }

    const double bound = at + kSafeguard * (au - at);
    if (std::fabs(gt) < std::fabs(gl)) {
        // Still falling, but less steeply: step beyond at, not past the bound.
        const double res =
            (ac_exists && (ac - at) * (at - al) > 0.0 && std::fabs(ac - at) < std::fabs(as - at)) ? ac : as;
        return (at > al) ? std::min(bound, res) : std::max(bound, res);
    }

    // Falling at least as steeply as at al.
    if (!std::isfinite(au) || !std::isfinite(fu) || !std::isfinite(gu)) return at + kExtrapolation * (at - al);
    bool ae_exists = false;  // not used: without a minimum ae is au, cut by the bound
    const double ae = cubic_minimizer(at, au, ft, fu, gt, gu, ae_exists);
    return (at > al) ? std::min(bound, ae) : std::max(bound, ae);
}

double initial_step(double step_prev) {
    return std::clamp(std::min(kInitialGrowth * step_prev, kInitialCap), kStepMin, kStepMax);
}

LineSearchResult line_search_wolfe(double f0, double dg0, double step_prev, const TrialEvaluation& evaluate,
                                   double f_noise) {
    using Outcome = LineSearchResult::Outcome;
    // A descent direction's first evaluation is at this step.
    const double alpha_init = initial_step(step_prev);
    if (dg0 > 0.0) return {alpha_init, true, 0, Outcome::kNoStep, true};  // not a descent direction

    const double test_decr = kC1 * dg0;
    const double test_curv = -kC2 * dg0;
    // Approximate Wolfe: kC2 * dg0 <= dg <= (2 kC1 - 1) * dg0.
    const double approx_lo = kC2 * dg0;
    const double approx_hi = (2.0 * kC1 - 1.0) * dg0;
    const auto within_noise = [&](double f) { return std::fabs(f - f0) < f_noise; };
    const auto approximate_wolfe = [&](double f, double dg) {
        return within_noise(f) && dg >= approx_lo && dg <= approx_hi;
    };
    bool last_within_noise = false;
    int rounding_trials = 0;
    const auto done = [&](LineSearchResult r) {
        r.rounding_trials = rounding_trials;
        return r;
    };

    // Interval ends: alpha_lo has the lowest psi so far.
    double alpha_lo = 0.0, psi_lo = 0.0, dpsi_lo = (1.0 - kC1) * dg0;
    double alpha_hi = INFINITY, psi_hi = INFINITY, dpsi_hi = INFINITY;
    bool bracketed = false;
    bool shrink_phase = true;
    double width = INFINITY;
    bool slow_shrink = false;

    double alpha = alpha_init;
    double last_step = alpha;  // the caller's iterate is the one here
    double psi = 0.0;          // at last_step
    int evaluations = 0;
    while (evaluations < kBudget) {
        double f = 0.0, dg = 0.0;
        evaluate(alpha, f, dg);
        ++evaluations;
        last_within_noise = within_noise(f);
        last_step = alpha;
        psi = (f - f0) - alpha * test_decr;
        const double dpsi = dg - test_decr;

        if (within_noise(f) && dg < 0.0 && dg >= kC2 * dg0) {
            // A trial whose value is lost in rounding and that still descends
            // meets the conditions; the objective is then as good as
            // quadratic along the line, and the secant root of the exact
            // derivatives at 0 and alpha is its minimum. Taken when it lies
            // well beyond the trial (the direction is too short), at most
            // four times as far.
            const double secant = std::min({alpha * dg0 / (dg0 - dg), kSecantReach * alpha, kStepMax});
            if (secant > kSecantGain * alpha) return done({secant, true, evaluations, Outcome::kSecant, true});
        }
        if (psi <= 0.0) {
            if (std::fabs(dg) <= test_curv) return done({alpha, false, evaluations, Outcome::kWolfe, within_noise(f)});
            if (alpha >= kStepMax && dpsi < 0.0) return done({alpha, false, evaluations, Outcome::kWolfe, within_noise(f)});
            if (alpha <= kStepMin && dpsi >= 0.0) return done({alpha, false, evaluations, Outcome::kWolfe, within_noise(f)});
            if (dpsi < 0.0) shrink_phase = false;
        } else if (psi > 0.0 && alpha <= kStepMin) {
            // Nothing smaller to try. A NaN psi is neither <= 0 nor > 0: the
            // search goes on and treats it as a worse point (case A).
            if (approximate_wolfe(f, dg)) return done({alpha, false, evaluations, Outcome::kApproximateWolfe, true});
            return done({alpha, false, evaluations, Outcome::kNoStep, within_noise(f)});
        }
        if (approximate_wolfe(f, dg)) return done({alpha, false, evaluations, Outcome::kApproximateWolfe, true});

        if (within_noise(f) && std::isfinite(dpsi)) {
            // The value says nothing here: the derivative alone places the
            // minimum, beyond the trial (it still falls away from alpha_lo)
            // or between it and alpha_lo, and the next trial is the secant
            // root of psi' on that interval (its midpoint, or an
            // extrapolation while no far end is known).
            ++rounding_trials;
            const auto secant = [](double a1, double d1, double a2, double d2) {
                return d1 * d2 < 0.0 ? a1 - d1 * (a2 - a1) / (d2 - d1) : 0.5 * (a1 + a2);
            };
            double next;
            if (dpsi * (alpha_lo - alpha) > 0.0) {
                const double from = alpha_lo;
                alpha_lo = alpha;
                psi_lo = std::min(psi, psi_lo);
                dpsi_lo = dpsi;
                next = std::isfinite(alpha_hi) && std::isfinite(dpsi_hi)
                           ? secant(alpha, dpsi, alpha_hi, dpsi_hi)
                           : alpha + kExtrapolation * (alpha - from);
                if (dpsi < 0.0) shrink_phase = false;
            } else {
                alpha_hi = alpha;
                psi_hi = psi;
                dpsi_hi = dpsi;
                next = secant(alpha_lo, dpsi_lo, alpha, dpsi);
            }
            alpha = std::clamp(next, kStepMin, kStepMax);
            continue;
        }

        // Next trial and new interval. Interpolation sees the interval as it
        // was before this trial. step_select checks only the trial's psi and
        // psi' for finiteness; a NaN psi' kept at alpha_lo (case C on a trial
        // with a NaN derivative) would make its result NaN, so bisect then.
        const auto interpolate = [&] {
            const double s = step_select(alpha_lo, alpha_hi, alpha, psi_lo, psi_hi, psi, dpsi_lo, dpsi_hi, dpsi);
            return std::isnan(s) ? 0.5 * (alpha_lo + alpha) : s;
        };
        double next;
        bool interpolated;
        if (!(psi <= psi_lo)) {
            // A: worse than the best end (or NaN); the trial becomes the other end.
            next = interpolate();
            alpha_hi = alpha;
            psi_hi = psi;
            dpsi_hi = dpsi;
            interpolated = true;
        } else if (dpsi * (alpha_lo - alpha) > 0.0) {
            // B: better, and psi still falls away from alpha_lo: extrapolate.
            // Towards 0 this can pass it; a negative step would walk uphill.
            next = std::max(std::min(alpha + kExtrapolation * (alpha - alpha_lo), kStepMax), kStepMin);
            alpha_lo = alpha;
            psi_lo = psi;
            dpsi_lo = dpsi;
            interpolated = false;
        } else {
            // C: better, and psi turns up between it and alpha_lo: the old best
            // end becomes the other end.
            next = interpolate();
            alpha_hi = alpha_lo;
            psi_hi = psi_lo;
            dpsi_hi = dpsi_lo;
            alpha_lo = alpha;
            psi_lo = psi;
            dpsi_lo = dpsi;
            interpolated = true;
        }
        if (interpolated) {
            // Until psi has been seen falling, every interpolated trial is cut
            // to 7/12 of the current one.
            next = std::clamp(next, kStepMin, kStepMax);
            if (shrink_phase) next = std::min(next, std::max(kStepMin, kShrinkCap * alpha));
        }

        // Width test: once both ends lie in the step range, the interval has to
        // shrink to 0.66 of its width at the previous test; after two failures
        // in a row the next trial is the midpoint.
        if (interpolated || bracketed) {
            const bool outside = std::min(alpha_lo, alpha_hi) < kStepMin || std::max(alpha_lo, alpha_hi) > kStepMax;
            if (bracketed || !outside) {
                const double w = std::fabs(alpha_hi - alpha_lo);
                if (width > DBL_MAX || w <= kSafeguard * width) {
                    slow_shrink = false;
                } else if (!slow_shrink) {
                    slow_shrink = true;
                } else {
                    next = 0.5 * (alpha_lo + alpha_hi);
                    slow_shrink = false;
                }
                bracketed = true;
                width = w;
            }
        }
        alpha = next;
    }

    // Budget used up. The last trial is kept when it is the best end (cases B
    // and C); otherwise the caller's iterate is at a worse point than alpha_lo.
    if (psi <= psi_lo) return done({last_step, false, evaluations, Outcome::kNoStep, last_within_noise});
    if (alpha_lo > 0.0) return done({alpha_lo, true, evaluations, Outcome::kNoStep, last_within_noise});
    return done({alpha_init, true, evaluations, Outcome::kNoStep, last_within_noise});
}

}  // namespace velmora::splr
