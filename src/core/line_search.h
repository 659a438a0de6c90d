// Strong-Wolfe line search of the SPLR solver, independent of the device: the
// caller supplies the evaluation of a trial step. Used by
// src/core/sinkhorn_splr.cpp and tested on its own.
#pragma once

#include <functional>

namespace velmora::splr {

// Minimiser of the cubic p with p(a) = fa, p(b) = fb, p'(a) = ga, p'(b) = gb
// (a may exceed b). exists says whether the cubic has a local minimum; when
// it has none the result is b. A non-finite minimiser counts as not existing.
double cubic_minimizer(double a, double b, double fa, double fb, double ga, double gb, bool& exists);

// Next trial step from the bracket ends (al, au) and the trial at, with the
// values fl, fu, ft and derivatives gl, gu, gt of the modified function there.
double step_select(double al, double au, double at, double fl, double fu, double ft, double gl, double gu, double gt);

// The first trial of a search: min(1.5 * step_prev, 1), within the step range.
// A caller may evaluate it ahead of the search (see line_search_wolfe).
double initial_step(double step_prev);

// Evaluates the objective f and the directional derivative dg at step alpha.
// After the call the caller's iterate is the one at alpha.
using TrialEvaluation = std::function<void(double alpha, double& f, double& dg)>;

struct LineSearchResult {
    double step;     // the kept step (the next search's step_prev)
    bool recompute;  // the caller's iterate is not the one at `step`: form and evaluate it
    int evaluations; // trial evaluations made
    // How the search ended: a step met the strong Wolfe conditions (or has
    // sufficient decrease at a bound of the step range); or it met
    // the approximate Wolfe conditions while its objective change was lost in
    // rounding (see line_search_wolfe); or no step met either (the budget ran
    // out, a bound was hit, or the direction was not one of descent).
    // kSecant: a trial lost in rounding that still descended, and the step
    // is the secant root of the derivative beyond it (recompute is set).
    enum class Outcome { kWolfe, kApproximateWolfe, kSecant, kNoStep };
    Outcome outcome = Outcome::kNoStep;
    // No resolvable progress: the step was taken on the approximate
    // conditions, or no step was found while the last trial's objective lay
    // within the rounding bound of f0, or the direction was not one of descent.
    bool unresolved = false;
    // Trials whose objective lay within the rounding bound of f0 and that
    // were placed by their derivative alone (0 wherever changes resolve).
    int rounding_trials = 0;
};

// Search along a direction from f0 with directional derivative dg0, starting
// from min(1.5 * step_prev, 1). dg0 > 0 (not a descent direction) makes no
// evaluation and returns the initial step with recompute set.
//
// f_noise bounds the rounding error of an evaluated objective. A trial that
// fails the strong Wolfe conditions but whose objective lies within f_noise
// of f0 (strictly), so that its sufficient decrease cannot be judged from the values,
// is accepted when its derivative meets the approximate Wolfe conditions
// (Hager and Zhang), sigma * dg0 <= dg <= (2 delta - 1) * dg0 with the
// search's curvature and decrease constants; if it is not, the next trial is
// placed by the derivative alone (secant steps on the bracket its sign gives),
// since its value cannot tell a better point from a worse one. A trial lost
// in rounding that meets the conditions while still descending is extended to
// the secant root of the derivatives at 0 and at it, when that lies well
// beyond it (a direction too short for the line's minimum). With
// f_noise = 0 the search is the plain strong-Wolfe search.
LineSearchResult line_search_wolfe(double f0, double dg0, double step_prev, const TrialEvaluation& evaluate,
                                   double f_noise = 0.0);

}  // namespace velmora::splr
