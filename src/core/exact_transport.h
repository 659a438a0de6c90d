// Exact (unregularised) optimal transport on the host, by LEMON's network
// simplex, on every target: the cuda build runs it on the host too.
//
// LEMON's NetworkSimplex asks for integer data. The weights are taken as
// int64 multiples of mass / 2^52 and the costs as int64 multiples of
// range / K, K chosen so that LEMON's tree potentials stay far inside int64
// (see exact_transport.cpp); the arithmetic of the pivots is then exact and
// LEMON's termination argument holds. The plan is the integer flow scaled
// back; the potentials are recomputed from the plan in the units of M (exact
// complementary slackness on the plan's support), and their dual feasibility
// on every allowed pair is measured, which certifies the plan's optimality
// for the costs as given.
#pragma once

#include <cstdint>

namespace velmora {

struct ExactTransportResult {
    enum Status { kOptimal, kInfeasible };
    Status status = kOptimal;
    double cost = 0.0;            // <P, M>
    double dual_value = 0.0;      // <a, u> + <b, v>
    // max over allowed pairs (positive weights) of u_i + v_j - M_ij, at
    // least 0: the plan is optimal to within this times the mass.
    double dual_violation = 0.0;
    // max over the plan's support of |M_ij - u_i - v_j|.
    double slackness = 0.0;
    int64_t support = 0;          // entries of the plan above 0
    double cost_bound = 0.0;      // max |M_ij| over the allowed pairs of the support
};

// M: n x m, row-major, finite or +inf (a forbidden pair); a, b: finite,
// non-negative, with positive totals equal to 1e-12 (relative). Anything
// else throws std::invalid_argument.
// plan (n x m), u (n) and v (m) are written. Zero-weight rows and columns
// get zero plan entries and the potential of the c-transform (the largest
// feasible one); u and v are shifted so that <a, u> = <b, v>.
// Throws std::length_error when the graph would exceed LEMON's int indices.
ExactTransportResult exact_transport(const double* M, const double* a, const double* b, int64_t n, int64_t m,
                                     double* plan, double* u, double* v);

}  // namespace velmora
