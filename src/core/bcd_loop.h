// The iterations of the Sinkhorn BCD solver, on buffers its caller owns:
// cuda_sinkhorn_bcd runs them once per call, a TransportProblem
// (core/problem.h) once per run, continuing from its current dual.
#pragma once

#include <cmath>

#include "platform/platform.h"
#include "sinkhorn_bcd_kernel.h"
#include "solvers.h"

namespace velmora {

// Device buffers of one run (n + m potentials and their previous values,
// max(n, m) for the marginal). `alpha_next` (n) is needed only with a
// full_tol; `partials` is mapped host memory of at least 256 doubles.
struct BcdBuffers {
    const double* a;  // the weights of the rows, device memory
    double* alpha;
    double* beta;
    double* alpha_prev;
    double* beta_prev;
    double* row_marginal;
    double* alpha_next = nullptr;
    double* partials;
    int n = 0, m = 0;
    double reg = 1.0;
    // Relaxed marginals (core/problem.h, Marginals): the offsets c (n + m)
    // and each side's lambda; an infinite lambda, or no offsets, holds that
    // side exactly. `targets` (n) is scratch for the rows' targets, needed
    // when the rows are relaxed.
    const double* offsets = nullptr;
    double lambda_a = INFINITY, lambda_b = INFINITY;
    double* targets = nullptr;
};

struct BcdRunResult {
    StopReason reason = StopReason::kMaxIter;
    int niter = 0;
    // ||P 1 - a||_2 at the returned iterate (with relaxed rows, P 1 against
    // their target a exp(-f / lambda_a)), when the run computed it (its
    // marginal phase, or every iteration with a full_tol); negative when not.
    // The columns of a BCD iterate are exact up to the rounding of the last
    // beta update (relaxed or not), so their part of the full error is not
    // summed.
    double row_error = -1.0;
};

// Up to max_iter iterations from (alpha, beta) as they are. Without a
// full_tol (negative or NaN) the iterates are those of cuda_sinkhorn_bcd;
// with one, the run also stops (kConverged) once the row error is below it,
// computed each iteration from the next alpha update, which the following
// iteration then takes (no extra pass over M). `niter`, when given, is
// written after every iteration, so that it holds the count even when the
// run leaves by an exception.
BcdRunResult bcd_iterate(BcdUpdates* updates, const BcdBuffers& w, int max_iter, double tol, double full_tol,
                         cudaStream_t stream, int* niter = nullptr);

}  // namespace velmora
