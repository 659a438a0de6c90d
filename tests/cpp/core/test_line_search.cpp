// The SPLR line search without a device: cubic_minimizer against cubics whose
// minimiser is known, step_select branch by branch (and its mirror image),
// and line_search_wolfe on one-dimensional functions given through the
// evaluation callback, whose trial steps are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "core/line_search.h"

namespace {

using velmora::splr::cubic_minimizer;
using velmora::splr::line_search_wolfe;
using velmora::splr::LineSearchResult;
using velmora::splr::step_select;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The search's constants as its callers see them.
constexpr double kC1 = 1e-4;
constexpr double kC2 = 0.9;
constexpr double kStepMin = 1e-10;
constexpr double kStepMax = 2.0;
constexpr int kBudget = 20;
constexpr double kShrinkCap = 0.5833333333333334;

// ---------------------------------------------------------------------------
// cubic_minimizer

// c3 x^3 + c2 x^2 + c1 x + c0 and its derivative.
struct Cubic {
    double c3, c2, c1, c0;
    double f(double x) const { return ((c3 * x + c2) * x + c1) * x + c0; }
    double g(double x) const { return (3.0 * c3 * x + 2.0 * c2) * x + c1; }
};

struct KnownMinimum {
    const char* name;
    Cubic p;
    double a, b;
    double minimiser;
};

// (x - 5)^3 - 3 (x - 5) = x^3 - 15 x^2 + 72 x - 110: minimum at 6, maximum at 4.
constexpr Cubic kShift5{1.0, -15.0, 72.0, -110.0};
constexpr Cubic kShift5Neg{-1.0, 15.0, -72.0, 110.0};  // minimum at 4
// (x - 1/2)^3 - 3 (x - 1/2) = x^3 - 1.5 x^2 - 2.25 x + 1.375: minimum at 1.5.
constexpr Cubic kHalf{1.0, -1.5, -2.25, 1.375};
constexpr Cubic kHalfNeg{-1.0, 1.5, 2.25, -1.375};  // minimum at -0.5

TEST(CubicMinimizer, ReturnsTheLocalMinimumOfTheInterpolatedCubic) {
    // Exact data of a cubic: the result is that cubic's local minimiser,
    // wherever it lies relative to [a, b] and in either order of a and b.
    // The two shifts exercise both root formulas.
    const KnownMinimum cases[] = {
        {"min inside", kShift5, 5.5, 7.0, 6.0},
        {"min inside, reversed", kShift5, 7.0, 5.5, 6.0},
        {"min left of interval", kShift5, 6.5, 8.0, 6.0},
        {"min right of interval, reversed", kShift5, 3.0, 0.0, 6.0},
        {"both stationary points inside", kShift5, 3.0, 7.0, 6.0},
        {"negative leading term", kShift5Neg, 3.5, 5.0, 4.0},
        {"negative leading term, reversed", kShift5Neg, 6.0, 3.0, 4.0},
        {"other root formula", kHalf, 0.0, 2.0, 1.5},
        {"other root formula, reversed", kHalf, 2.5, 1.0, 1.5},
        {"other root formula, negative", kHalfNeg, -1.0, 0.5, -0.5},
        {"other root formula, negative, reversed", kHalfNeg, 1.0, -2.0, -0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool exists = false;
        const double x = cubic_minimizer(c.a, c.b, c.p.f(c.a), c.p.f(c.b), c.p.g(c.a), c.p.g(c.b), exists);
        EXPECT_TRUE(exists);
        EXPECT_NEAR(x, c.minimiser, 1e-10);
    }
}

struct Degenerate {
    const char* name;
    double a, b, fa, fb, ga, gb;
    double expected;
    bool exists;
};

TEST(CubicMinimizer, DegenerateDataAndCubicsWithoutMinimum) {
    const Degenerate cases[] = {
        // Quadratic data: the cubic term vanishes.
        {"symmetric parabola", 0.0, 1.0, 0.0, 0.0, -1.0, 1.0, 0.5, true},
        {"(x - 1/4)^2", 0.0, 1.0, 0.0625, 0.5625, -0.5, 1.5, 0.25, true},
        {"(x - 1/4)^2, reversed", 1.0, 0.0, 0.5625, 0.0625, 1.5, -0.5, 0.25, true},
        {"-(x - 1/4)^2 opens downwards", 0.0, 1.0, -0.0625, -0.5625, 0.5, -1.5, 1.0, false},
        {"-(x - 1/4)^2, reversed", 1.0, 0.0, -0.5625, -0.0625, -1.5, 0.5, 0.0, false},
        // x^3 + x is monotone.
        {"x^3 + x", 1.0, 2.0, 2.0, 10.0, 4.0, 13.0, 2.0, false},
        {"x^3 + x, reversed", 2.0, 1.0, 10.0, 2.0, 13.0, 4.0, 1.0, false},
        {"x^3 + x, symmetric interval", -1.0, 1.0, -2.0, 2.0, 4.0, 4.0, 1.0, false},
        // Data whose root formula yields NaN although a minimum exists:
        // x^3 - 3x on a symmetric interval (no quadratic term) and values
        // whose squares overflow. Not usable, so reported as missing.
        {"x^3 - 3x on [-1, 1]", -1.0, 1.0, 2.0, -2.0, 0.0, 0.0, 1.0, false},
        {"x^3 - 3x on [1, -1]", 1.0, -1.0, -2.0, 2.0, 0.0, 0.0, -1.0, false},
        {"overflow", 0.0, 1e200, 0.0, 1e300, -1.0, 1.0, 1e200, false},
        // A tiny quadratic term (z2 = 2e-160): v / u overflows, the roots
        // must come from the formula that does not divide them.
        {"x^3 - 3x plus a tiny quadratic term", -1.0, 1.0, 2.0, -2.0, 0.0, 1e-160, 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool exists = !c.exists;
        const double x = cubic_minimizer(c.a, c.b, c.fa, c.fb, c.ga, c.gb, exists);
        EXPECT_EQ(exists, c.exists);
        EXPECT_DOUBLE_EQ(x, c.expected);
    }
}

// ---------------------------------------------------------------------------
// step_select

struct Selection {
    const char* name;
    double al, au, at, fl, fu, ft, gl, gu, gt;
    double expected;
};

// Most rows take (al, fl, gl) and (at, ft, gt) from a cubic
// p(x) = c3 x^3 + c2 x^2 - x on al = 0, at = 1, so fl = 0 and gl = -1; the
// expected values are that cubic's minimiser (ac), the minimiser of the
// parabola through fl, gl, ft (aq) and the zero of the secant of p' (as).
const Selection kSelections[] = {
    {"equal ends", 0.3, 0.3, 0.7, 0.0, 1.0, 2.0, -1.0, 1.0, 1.0, 0.3},
    {"equal ends before non-finite trial", 0.3, 0.3, 0.7, 0.0, 1.0, kNaN, -1.0, 1.0, kNaN, 0.3},
    {"NaN value: midpoint", 0.2, kInf, 1.0, 0.0, kInf, kNaN, -1.0, kInf, -1.0, 0.6},
    {"infinite value: midpoint", 0.2, 3.0, 1.0, 0.0, 1.0, kInf, -1.0, 1.0, -1.0, 0.6},
    {"NaN derivative: midpoint", 0.2, 3.0, 1.0, 0.0, 1.0, -0.5, -1.0, 1.0, kNaN, 0.6},
    {"infinite derivative: midpoint", 0.2, 3.0, 1.0, 0.0, 1.0, -0.5, -1.0, 1.0, -kInf, 0.6},
    // ft > fl. c3 = -1, c2 = 3: ac = 1 - sqrt(2/3) is nearer al than aq = 1/4.
    {"higher trial, cubic nearer", 0.0, kInf, 1.0, 0.0, kInf, 1.0, -1.0, kInf, 2.0, 1.0 - std::sqrt(2.0 / 3.0)},
    // c3 = 1, c2 = 1: ac = 1/3 is farther than aq = 1/4: their mean.
    {"higher trial, cubic farther", 0.0, kInf, 1.0, 0.0, kInf, 1.0, -1.0, kInf, 4.0, 7.0 / 24.0},
    // p = x^3/2 + x^2/2 + x has no minimum: aq = -1/2.
    {"higher trial, no cubic minimum", 0.0, kInf, 1.0, 0.0, kInf, 2.0, 1.0, kInf, 3.5, -0.5},
    // ft <= fl, derivative changes sign. c3 = 1, c2 = -1/2:
    // ac = (1 + sqrt 13)/6 is nearer at than as = 1/2.
    {"sign change, secant farther", 0.0, kInf, 1.0, 0.0, kInf, -0.5, -1.0, kInf, 1.0, 0.5},
    // c3 = -1/2, c2 = 3/2: ac = 1 - 1/sqrt 3 is farther from at than as = 2/3.
    {"sign change, cubic farther", 0.0, kInf, 1.0, 0.0, kInf, 0.0, -1.0, kInf, 0.5, 1.0 - 1.0 / std::sqrt(3.0)},
    // Same sign, flatter at at. c3 = 1/2, c2 = -1/2: ac = (1 + sqrt 7)/3
    // beyond at and before as = 2.
    {"flatter, cubic step", 0.0, kInf, 1.0, 0.0, kInf, -1.0, -1.0, kInf, -0.5, (1.0 + std::sqrt(7.0)) / 3.0},
    {"flatter, cubic step cut by the bound", 0.0, 1.2, 1.0, 0.0, 5.0, -1.0, -1.0, 5.0, -0.5, 1.132},
    // c3 = -1/4, c2 = 5/8: no cubic minimum, the secant step as = 2.
    {"flatter, secant step", 0.0, kInf, 1.0, 0.0, kInf, -0.625, -1.0, kInf, -0.5, 2.0},
    {"flatter, secant step cut by the bound", 0.0, 2.5, 1.0, 0.0, 5.0, -0.625, -1.0, 5.0, -0.5, 1.99},
    // c3 = -1.3, c2 = 2.2: the cubic's minimum (0.3155) lies between the
    // points, not beyond at; the secant step as = 2 is taken.
    {"flatter, cubic minimum between the points", 0.0, kInf, 1.0, 0.0, kInf, -0.1, -1.0, kInf, -0.5, 2.0},
    // Same sign, at least as steep at at: extrapolate without a far end.
    {"steeper, no far end", 0.0, kInf, 1.0, 0.0, kInf, -1.5, -1.0, kInf, -2.0, 2.1},
    {"steeper, far end value NaN", 0.0, 3.0, 1.0, 0.0, kNaN, -1.5, -1.0, 1.0, -2.0, 2.1},
    {"steeper, far end slope infinite", 0.0, 3.0, 1.0, 0.0, 4.5, -1.5, -1.0, kInf, -2.0, 2.1},
    // Far end from q(x) = -3/2 - 2 (x-1) + (x-1)^2/2 + (x-1)^3, whose
    // minimum is at 5/3: q(3) = 4.5, q'(3) = 12; q(2) = -2, q'(2) = 2.
    {"steeper, far end cubic", 0.0, 3.0, 1.0, 0.0, 4.5, -1.5, -1.0, 12.0, -2.0, 5.0 / 3.0},
    {"steeper, far end cubic cut by the bound", 0.0, 2.0, 1.0, 0.0, -2.0, -1.5, -1.0, 2.0, -2.0, 1.66},
};

TEST(StepSelect, EachBranchChoosesItsStep) {
    for (const auto& s : kSelections) {
        SCOPED_TRACE(s.name);
        EXPECT_NEAR(step_select(s.al, s.au, s.at, s.fl, s.fu, s.ft, s.gl, s.gu, s.gt), s.expected, 1e-12);
    }
}

TEST(StepSelect, MirroredIntervalGivesMirroredStep) {
    // x -> -x flips every step and slope; the interval then runs the other
    // way (at < al), where the bounds are taken with max instead of min.
    for (const auto& s : kSelections) {
        SCOPED_TRACE(s.name);
        EXPECT_NEAR(step_select(-s.al, -s.au, -s.at, s.fl, s.fu, s.ft, -s.gl, -s.gu, -s.gt), -s.expected, 1e-12);
    }
}

// ---------------------------------------------------------------------------
// line_search_wolfe

struct Sample {
    double f, dg;
};
using Function = std::function<Sample(double)>;

struct Trial {
    double alpha, f, dg;
};

struct Search {
    LineSearchResult result;
    std::vector<Trial> trials;
};

Search run_search(double f0, double dg0, double step_prev, const Function& phi, double f_noise = 0.0) {
    Search s;
    s.result = line_search_wolfe(
        f0, dg0, step_prev,
        [&](double alpha, double& f, double& dg) {
            const Sample v = phi(alpha);
            f = v.f;
            dg = v.dg;
            s.trials.push_back({alpha, v.f, v.dg});
        },
        f_noise);
    return s;
}

// What holds for every search: the count is the number of callback calls
// within the budget, every trial lies in the step range, and a step without
// recompute is the last evaluated point (the caller's iterate).
void expect_consistent(const Search& s) {
    EXPECT_EQ(s.result.evaluations, static_cast<int>(s.trials.size()));
    EXPECT_LE(s.result.evaluations, kBudget);
    for (const Trial& t : s.trials) {
        EXPECT_GE(t.alpha, kStepMin);
        EXPECT_LE(t.alpha, kStepMax);
    }
    if (!s.result.recompute) {
        ASSERT_FALSE(s.trials.empty());
        EXPECT_EQ(s.result.step, s.trials.back().alpha);
    }
}

double psi(const Trial& t, double f0, double dg0) { return (t.f - f0) - t.alpha * kC1 * dg0; }

// Trials of phi(alpha) = -alpha below `edge` (slope -1 everywhere, so the
// curvature condition never holds) and `above` beyond it.
Function falling_until(double edge, Sample above) {
    return [=](double a) { return a <= edge ? Sample{-a, -1.0} : above; };
}

TEST(LineSearchWolfe, InitialStepGrowsFromThePreviousOneWithinLimits) {
    struct Row {
        double step_prev, alpha_init;
    };
    const Row rows[] = {{1.0, 1.0}, {0.5, 0.75}, {0.25, 0.375}, {4.0, 1.0}, {1e-12, kStepMin}, {0.0, kStepMin}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.step_prev);
        // Not a descent direction: no evaluation, the initial step to be
        // formed by the caller.
        const Search ascent = run_search(0.0, 0.5, r.step_prev, [](double a) { return Sample{a, 1.0}; });
        EXPECT_EQ(ascent.result.evaluations, 0);
        EXPECT_TRUE(ascent.trials.empty());
        EXPECT_TRUE(ascent.result.recompute);
        EXPECT_EQ(ascent.result.step, r.alpha_init);
        // Descent: the first trial is the initial step.
        const Search descent = run_search(0.0, -1.0, r.step_prev, [](double a) { return Sample{-a + a * a, 2 * a - 1}; });
        ASSERT_FALSE(descent.trials.empty());
        EXPECT_EQ(descent.trials.front().alpha, r.alpha_init);
    }
}

TEST(LineSearchWolfe, FirstTrialAcceptedWithoutRecompute) {
    struct Row {
        const char* name;
        double f0, dg0, step_prev;
        Function phi;
        double step;
    };
    const Row rows[] = {
        // Minimum of (alpha - 1)^2 at the first trial: both conditions.
        {"quadratic minimum at 1", 1.0, -2.0, 1.0, [](double a) { return Sample{(a - 1) * (a - 1), 2 * (a - 1)}; }, 1.0},
        // At the smallest step nothing smaller is tried: accepted with psi > 0 ...
        {"smallest step, increase", 0.0, -1.0, 1e-12, [](double a) { return Sample{a, 1.0}; }, kStepMin},
        // ... and with sufficient decrease but a slope still too steep upwards:
        // -alpha + k alpha^3 with slope 1 at 1e-10.
        {"smallest step, steep rise", 0.0, -1.0, 1e-12,
         [](double a) {
             const double k = 2.0 / 3.0 * 1e20;
             return Sample{-a + k * a * a * a, -1.0 + 3.0 * k * a * a};
         },
         kStepMin},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Search s = run_search(r.f0, r.dg0, r.step_prev, r.phi);
        expect_consistent(s);
        EXPECT_EQ(s.result.evaluations, 1);
        EXPECT_FALSE(s.result.recompute);
        EXPECT_EQ(s.result.step, r.step);
    }
}

TEST(LineSearchWolfe, AcceptedPointsSatisfyTheStrongWolfeConditions) {
    struct Row {
        const char* name;
        Function phi;
    };
    // All with phi(0) = 0, searched from step 1 with dg0 = phi'(0).
    const Row rows[] = {
        // Overshoots with psi <= 0 and a steep rise: interval swap, then back.
        {"-a + 0.98 a^2", [](double a) { return Sample{-a + 0.98 * a * a, -1 + 1.96 * a}; }},
        // Minimum at 0.01: the first trial is far too long.
        {"-a + 50 a^2", [](double a) { return Sample{-a + 50 * a * a, -1 + 100 * a}; }},
        {"a^4 - a", [](double a) { return Sample{a * a * a * a - a, 4 * a * a * a - 1}; }},
        // Almost linear up to 1, then a steep wall: extrapolate, then zoom.
        {"-a + exp(10 (a - 1.5))",
         [](double a) {
             const double e = std::exp(10 * (a - 1.5)), e0 = std::exp(-15.0);
             return Sample{-a + e - e0, -1 + 10 * e};
         }},
        // Barrier: infinite beyond 0.5.
        {"log barrier at 0.5",
         [](double a) {
             if (a >= 0.5) return Sample{kInf, kInf};
             return Sample{-a - 0.01 * std::log((0.5 - a) / 0.5), -1 + 0.01 / (0.5 - a)};
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const double dg0 = r.phi(0.0).dg;
        const Search s = run_search(0.0, dg0, 1.0, r.phi);
        expect_consistent(s);
        ASSERT_FALSE(s.result.recompute);
        const Trial& t = s.trials.back();
        EXPECT_LE(psi(t, 0.0, dg0), 0.0);
        EXPECT_LE(std::fabs(t.dg), kC2 * std::fabs(dg0));
    }
}

TEST(LineSearchWolfe, KeepsExtrapolatingWhileFallingAndAcceptsTheLargestStep) {
    // phi = -alpha never meets the curvature condition: each trial extends the
    // last by 1.1 times the last increment, up to 2, where the still negative
    // slope is accepted.
    const Search s = run_search(0.0, -1.0, 0.2, [](double a) { return Sample{-a, -1.0}; });
    expect_consistent(s);
    const double expected[] = {0.3, 0.63, 0.993, 1.3923, 1.83153, 2.0};
    ASSERT_EQ(s.trials.size(), std::size(expected));
    for (size_t i = 0; i < s.trials.size(); ++i) EXPECT_NEAR(s.trials[i].alpha, expected[i], 1e-12) << i;
    EXPECT_EQ(s.result.step, kStepMax);
    EXPECT_FALSE(s.result.recompute);
}

TEST(LineSearchWolfe, IncreaseAtEveryTrialShrinksAndEndsWithTheInitialStep) {
    // The reported slope at 0 promises a descent that alpha^2 never gives
    // (a kink): psi > 0 at every trial. Nothing is bracketed, each trial is
    // below 7/12 of the last, the budget runs out with alpha_lo still 0.
    const Search s = run_search(0.0, -1.0, 1.0, [](double a) { return Sample{a * a, 2 * a}; });
    expect_consistent(s);
    ASSERT_EQ(s.result.evaluations, kBudget);
    for (size_t i = 1; i < s.trials.size(); ++i) {
        EXPECT_LT(s.trials[i].alpha, s.trials[i - 1].alpha) << i;
        EXPECT_LE(s.trials[i].alpha, kShrinkCap * s.trials[i - 1].alpha) << i;
    }
    EXPECT_GT(s.trials.back().alpha, kStepMin);
    EXPECT_EQ(s.result.step, 1.0);
    EXPECT_TRUE(s.result.recompute);
}

TEST(LineSearchWolfe, ShrinkCapHoldsUntilTheFunctionIsSeenFalling) {
    // Scripted by call. 1st: lower but rising steeply (slope 0.96 > 0.9), so
    // alpha_lo moves to 1 while no falling point has been seen. 2nd: higher
    // than at 1. Interpolating between the two points toward 1 gives about
    // 0.84; the cap keeps the next trial at 7/12 of the 2nd. 3rd: accepted.
    int call = 0;
    const Search s = run_search(0.0, -1.0, 1.0, [&](double) {
        const Sample script[] = {{-0.02, 0.96}, {0.1, -1.0}, {-0.01, 0.0}};
        return script[call++];
    });
    expect_consistent(s);
    ASSERT_EQ(s.trials.size(), 3u);
    const Trial &t1 = s.trials[0], &t2 = s.trials[1];
    // Secant zero of psi' = dg + 1e-4 between 0 (psi' = -0.9999) and 1
    // (psi' = 0.9601).
    EXPECT_NEAR(t2.alpha, 0.9999 / 1.96, 1e-15);
    const double toward_best = step_select(t1.alpha, 0.0, t2.alpha, psi(t1, 0, -1), 0.0, psi(t2, 0, -1),
                                           t1.dg + kC1, -1.0 + kC1, t2.dg + kC1);
    ASSERT_GT(toward_best, kShrinkCap * t2.alpha);  // the cap is what decides here
    EXPECT_EQ(s.trials[2].alpha, kShrinkCap * t2.alpha);
    EXPECT_FALSE(s.result.recompute);
}

TEST(LineSearchWolfe, LowerTrialWherePsiRisesSwapsTheEnds) {
    // Scripted by call: 1 is NaN (far end 1); 0.5 is lower but rising, so
    // it becomes the best end and 0 the far end; the secant zero of psi'
    // between them, 0.249975, is lower still and falling, so the ends swap
    // again: best 0.249975, far end 0.5 (the first bracket, width 0.25). The
    // secant zero 0.374975 falls further and is extrapolated by 1.1 times
    // its distance from 0.249975; it is within 0.66 of the width, so no
    // bisection. Had 1 stayed the far end, the width test would bisect
    // toward it (0.6875).
    int call = 0;
    const Search s = run_search(0.0, -1.0, 1.0, [&](double) {
        const Sample script[] = {{kNaN, kNaN}, {-0.5, 1.0}, {-1.0, -1.0}};
        const Sample v = call < 3 ? script[call] : Sample{-1.0 - 0.5 * (call - 2), -1.0};
        ++call;
        return v;
    });
    expect_consistent(s);
    const double expected[] = {1.0, 0.5, 0.249975, 0.374975, 0.512475};
    ASSERT_GE(s.trials.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_NEAR(s.trials[i].alpha, expected[i], 1e-8) << i;
}

TEST(LineSearchWolfe, WidthTestBisectsAfterTwoSlowShrinksOnceBracketed) {
    // From 0.1, falling with slope -1 (never accepted) except for a NaN band.
    struct Row {
        const char* name;
        double band_lo, band_hi;
        std::vector<double> trials;  // the first ones
    };
    const Row rows[] = {
        // 0.1; 0.21 (NaN: bracket [0.1, 0.21], first width 0.11); 0.155
        // (midpoint after NaN; width 0.055); 0.2155 (extrapolated; width
        // 0.0055); 0.28205 (width 0.07205: too slow); 0.355255 (width
        // 0.145255: too slow again). The next trial is the midpoint of
        // [0.21, 0.355255], not the extrapolation to 0.4357805.
        {"two slow shrinks", 0.205, 0.212, {0.1, 0.21, 0.155, 0.2155, 0.28205, 0.355255, 0.2826275}},
        // 0.1 (NaN) becomes the far end while the near end is still 0: not a
        // bracket. Extrapolating from 0.05 past it is not width-tested, so
        // the trials keep growing by 1.1 times the last increment.
        {"far end set before bracketing", 0.099, 0.101, {0.1, 0.05, 0.105, 0.1655, 0.23205, 0.305255}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Search s = run_search(0.0, -1.0, 0.1 / 1.5, [&](double a) {
            if (a > r.band_lo && a < r.band_hi) return Sample{kNaN, kNaN};
            return Sample{-a, -1.0};
        });
        expect_consistent(s);
        ASSERT_GE(s.trials.size(), r.trials.size());
        for (size_t i = 0; i < r.trials.size(); ++i) EXPECT_NEAR(s.trials[i].alpha, r.trials[i], 1e-12) << i;
    }
}

TEST(LineSearchWolfe, BudgetEndingOnAWorseTrialReturnsTheBestEndForRecompute) {
    // Below 0.25 the function falls with slope -1 (never accepted); above it
    // the value is worse than anywhere below (NaN, or a finite wall). Every
    // trial above 0.25 is worse than alpha_lo; the last one is, so the caller
    // must form the iterate at alpha_lo, the best point found.
    struct Row {
        const char* name;
        Sample above;
    };
    const Row rows[] = {{"NaN above", {kNaN, kNaN}}, {"finite wall above", {1.0, 10.0}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Search s = run_search(0.0, -1.0, 1.0, falling_until(0.25, r.above));
        expect_consistent(s);
        ASSERT_EQ(s.result.evaluations, kBudget);
        ASSERT_GT(s.trials.back().alpha, 0.25);  // ended on a worse trial
        double best = 0.0;
        for (const Trial& t : s.trials)
            if (t.alpha <= 0.25) best = std::max(best, t.alpha);
        ASSERT_GT(best, 0.0);
        EXPECT_EQ(s.result.step, best);
        EXPECT_TRUE(s.result.recompute);
    }
    // With NaN above, the trials are fixed: midpoints of the NaN trials with
    // 0, then an extrapolation from 0.25, then midpoints with 0.25.
    const Search s = run_search(0.0, -1.0, 1.0, falling_until(0.25, {kNaN, kNaN}));
    const double expected[] = {1.0, 0.5, 0.25, 0.525, 0.3875, 0.31875, 0.284375};
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_NEAR(s.trials[i].alpha, expected[i], 1e-15) << i;
    EXPECT_EQ(s.result.step, 0.25);
}

TEST(LineSearchWolfe, BudgetEndingOnTheBestTrialKeepsIt) {
    // Same function with a finite, unchanged slope above the edge: the trials
    // close in on 0.25 from both sides and the last one is the best so far.
    // It is kept as evaluated, although it never met the curvature condition.
    const Search s = run_search(0.0, -1.0, 1.0, falling_until(0.25, {1.0, -1.0}));
    expect_consistent(s);
    ASSERT_EQ(s.result.evaluations, kBudget);
    EXPECT_FALSE(s.result.recompute);
    const double last = psi(s.trials.back(), 0.0, -1.0);
    for (const Trial& t : s.trials) EXPECT_LE(last, psi(t, 0.0, -1.0));
    EXPECT_GT(std::fabs(s.trials.back().dg), kC2);
}

TEST(LineSearchWolfe, ExtrapolationTowardsZeroNeverProposesANegativeStep) {
    // Trial 1 is lower but rising, trial 0.51 lower still and rising: the
    // function keeps falling towards 0, and extrapolating from 0.51 away from
    // 1 would land below 0. The step stays at least the smallest one.
    const Search s = run_search(0.0, -1.0, 1.0, [](double a) {
        if (a == 1.0) return Sample{-0.02, 0.96};
        if (a > 0.5) return Sample{-0.03, 0.95};
        return Sample{0.05, -1.0};
    });
    expect_consistent(s);
    ASSERT_GE(s.trials.size(), 3u);
    EXPECT_EQ(s.trials[2].alpha, kStepMin);
    EXPECT_GT(s.result.step, 0.0);
}

TEST(LineSearchWolfe, NaNTrialsAreWorsePointsAndTheSearchEndsOnAFiniteOne) {
    // (alpha - 1)^2, not a number above 0.3: two NaN trials halve the step
    // (1, 0.5), then 0.25 satisfies both conditions.
    const Search s = run_search(1.0, -2.0, 1.0, [](double a) {
        if (a > 0.3) return Sample{kNaN, kNaN};
        return Sample{(a - 1) * (a - 1), 2 * (a - 1)};
    });
    expect_consistent(s);
    ASSERT_EQ(s.trials.size(), 3u);
    EXPECT_EQ(s.trials[0].alpha, 1.0);
    EXPECT_EQ(s.trials[1].alpha, 0.5);
    EXPECT_EQ(s.trials[2].alpha, 0.25);
    EXPECT_FALSE(s.result.recompute);
    EXPECT_EQ(s.result.step, 0.25);
}

TEST(LineSearchWolfe, NaNAtTheSmallestStepIsNeverKept) {
    // NaN everywhere and a start at the smallest step: a NaN is neither a
    // decrease nor an increase, so it is not accepted there. The budget runs
    // out and the caller recomputes at the initial step.
    const Search s = run_search(0.0, -1.0, 1e-12, [](double) { return Sample{kNaN, kNaN}; });
    expect_consistent(s);
    EXPECT_EQ(s.result.evaluations, kBudget);
    EXPECT_TRUE(s.result.recompute);
    EXPECT_EQ(s.result.step, kStepMin);
}

TEST(LineSearchWolfe, NaNSlopeAtTheBestEndDoesNotMakeTheNextTrialNaN) {
    // 1st trial: lower, slope NaN (so it becomes alpha_lo with slope NaN);
    // later trials higher. Interpolating with that end gives no number; the
    // search bisects instead and every trial stays a real step.
    const Search s = run_search(0.0, -1.0, 1.0, [](double a) {
        if (a == 1.0) return Sample{-1.0, kNaN};
        return Sample{-a * a, 1.0};
    });
    expect_consistent(s);
    ASSERT_GE(s.trials.size(), 3u);
    for (const Trial& t : s.trials) EXPECT_TRUE(std::isfinite(t.alpha));
    // Bisection of [0.5, 1] is 0.75, cut to 7/12 of 0.5 while shrinking.
    EXPECT_EQ(s.trials[2].alpha, kShrinkCap * 0.5);
    EXPECT_EQ(s.result.step, 1.0);
    EXPECT_TRUE(s.result.recompute);
}

// ---------------------------------------------------------------------------
// Objective changes lost in rounding

// A quadratic along the line, minimum at alpha = `minimum`, whose values come
// back rounded to multiples of `grain` (as an objective of size one is
// rounded to its ulps when the decrease of a step is far below them); the
// derivative is exact.
Function rounded_quadratic(double grain, double minimum = 0.7) {
    return [=](double a) {
        const double f = 1e-14 * (a - minimum) * (a - minimum);
        return Sample{grain * std::round(f / grain), 2e-14 * (a - minimum)};
    };
}

TEST(LineSearchWolfe, ChangesLostInRoundingAreJudgedByTheDerivative) {
    // The decrease of the best step (5e-15) is below the grain of the values
    // (1e-13): every value reads the same, psi > 0, and the plain search
    // shrinks until it reaches the smallest step, with no step found.
    const double f0 = 1e-14 * 0.49, grain = 1e-13;
    const double f0_rounded = grain * std::round(f0 / grain);
    const double dg0 = -1.4e-14;
    const Search plain = run_search(f0_rounded, dg0, 1.0, rounded_quadratic(grain));
    expect_consistent(plain);
    EXPECT_EQ(plain.result.outcome, LineSearchResult::Outcome::kNoStep);
    EXPECT_GE(plain.result.evaluations, 10);
    EXPECT_EQ(plain.trials.back().alpha, kStepMin);

    // Told how large the rounding is, it accepts the first trial, whose
    // derivative (-0.6e-14) meets the approximate Wolfe conditions.
    const Search told = run_search(f0_rounded, dg0, 1.0, rounded_quadratic(grain), 2 * grain);
    expect_consistent(told);
    EXPECT_EQ(told.result.outcome, LineSearchResult::Outcome::kApproximateWolfe);
    EXPECT_TRUE(told.result.unresolved);
    EXPECT_EQ(told.result.evaluations, 1);
    EXPECT_EQ(told.result.step, 1.0);
    EXPECT_FALSE(told.result.recompute);
}

TEST(LineSearchWolfe, ApproximateConditionsRejectAStepThatOvershoots) {
    // Minimum at 0.3: the first trial (1) has turned past -dg0 and is not
    // accepted within the rounding either; the search interpolates back to a
    // step whose derivative meets the conditions.
    const double grain = 1e-13, dg0 = -0.6e-14;
    const Search s = run_search(0.0, dg0, 1.0, rounded_quadratic(grain, 0.3), 2 * grain);
    expect_consistent(s);
    ASSERT_GT(s.trials.size(), 1u);
    EXPECT_GT(s.trials.front().dg, -(1.0 - 2 * kC1) * dg0);
    EXPECT_EQ(s.result.outcome, LineSearchResult::Outcome::kApproximateWolfe);
    const Trial& last = s.trials.back();
    EXPECT_GE(last.dg, 0.9 * dg0);
    EXPECT_LE(last.dg, -(1.0 - 2 * kC1) * dg0);
    EXPECT_LT(s.result.step, 0.6);
}

TEST(LineSearchWolfe, ResolvableChangesTakeTheSameTrialsWhateverTheNoiseBound) {
    // Values exact and changes far above the bound: the rounding test never
    // fires, and the trials and the step are those of the plain search.
    const std::vector<Function> functions = {
        [](double a) { return Sample{(a - 0.3) * (a - 0.3), 2 * (a - 0.3)}; },
        [](double a) { return Sample{-a + 0.2 * a * a * a, -1 + 0.6 * a * a}; },
        [](double a) { return Sample{std::exp(a) - 4 * a, std::exp(a) - 4}; },
    };
    const double dg0s[] = {-0.6, -1.0, -3.0};
    const double f0s[] = {0.09, 0.0, 1.0};
    for (size_t k = 0; k < functions.size(); ++k) {
        SCOPED_TRACE(k);
        const Search plain = run_search(f0s[k], dg0s[k], 1.0, functions[k]);
        const Search told = run_search(f0s[k], dg0s[k], 1.0, functions[k], 1e-12);
        ASSERT_EQ(plain.trials.size(), told.trials.size());
        for (size_t t = 0; t < plain.trials.size(); ++t) EXPECT_EQ(plain.trials[t].alpha, told.trials[t].alpha);
        EXPECT_EQ(plain.result.step, told.result.step);
        EXPECT_EQ(plain.result.recompute, told.result.recompute);
        EXPECT_EQ(told.result.outcome, LineSearchResult::Outcome::kWolfe);
        EXPECT_FALSE(told.result.unresolved);
    }
}

}  // namespace
