// Host launchers of the low-rank correction (declared in low_rank_kernel.h).
// One pass for the differences and their two sums, one for the three dot
// products, one for the update; each split into static chunks over the
// OpenMP threads, sums combined in chunk order. host_partials and the stream
// are not needed here.
#include "low_rank_kernel.h"

#include "common/ot_math.h"
#include "host/vec_math.h"
#include "host/vector_loops.h"

using velmora::host::for_chunks;
using velmora::host::sum_chunks;

namespace {

// Partial sums of one chunk. The zero defaults are the neutral start for +=, which sum_chunks
// needs to combine the chunks.
struct DifferenceSums {
    double ys = 0.0, yy = 0.0;
    DifferenceSums& operator+=(const DifferenceSums& o) {
        ys += o.ys;
        yy += o.yy;
        return *this;
    }
};

// Forms y = grad - grad_prev and s = gamma - gamma_prev and sums y s and y y in the same loop, so
// the vectors are read once. An entry with gradients 3 and 1 and iterates 0.5 and 0.25 stores y =
// 2 and s = 0.25 and adds 0.5 to ys and 4 to yy.
VELMORA_SIMD_CLONES DifferenceSums differences(const double* grad, const double* grad_prev, const double* gamma,
                                               const double* gamma_prev, double* y_out, double* s_out, long long lo,
                                               long long hi) {
    // Plain locals, because the reduction clause works on variables and not on the fields of a
    // struct.
    double ys = 0.0, yy = 0.0;
#pragma omp simd reduction(+ : ys, yy)
    for (long long i = lo; i < hi; ++i) {
        const double y = grad[i] - grad_prev[i];
        const double s = gamma[i] - gamma_prev[i];
        y_out[i] = y;
        s_out[i] = s;
        ys += y * s;
        yy += y * y;
    }
    return {ys, yy};
}

// The three dot products of one chunk, combined in the same way as DifferenceSums.
struct DirectionDots {
    double sg = 0.0, ysoly = 0.0, yd = 0.0;
    DirectionDots& operator+=(const DirectionDots& o) {
        sg += o.sg;
        ysoly += o.ysoly;
        yd += o.yd;
        return *this;
    }
};

VELMORA_SIMD_CLONES DirectionDots direction_dots(const double* s_vec, const double* grad, const double* y_vec,
                                                 const double* sol_y, const double* direc, long long lo, long long hi) {
    double sg = 0.0, ysoly = 0.0, yd = 0.0;
#pragma omp simd reduction(+ : sg, ysoly, yd)
    for (long long i = lo; i < hi; ++i) {
        sg += grad[i] * s_vec[i];
        ysoly += sol_y[i] * y_vec[i];
        yd += y_vec[i] * direc[i];
    }
    // Filled by position: the order must follow the fields of DirectionDots. All are doubles, so a
    // swap would still compile.
    return {sg, ysoly, yd};
}

// Overwrites direc in place. An entry uses only its own index and the two shared coefficients, so
// the split into chunks does not matter.
VELMORA_FMA_CLONES void update_direction(double* direc, const double* s_vec, const double* sol_y, double coef_s,
                                         double coef_soly, long long lo, long long hi) {
    const velmora::LowRankCoefficients c{coef_s, coef_soly};
#pragma omp simd
    for (long long i = lo; i < hi; ++i) direc[i] = velmora::low_rank_update(direc[i], s_vec[i], sol_y[i], c);
}

}  // namespace

void launch_low_rank(const double* grad, const double* grad_prev, const double* gamma, const double* gamma_prev,
                     double* y_out, double* s_out, double& ys, double& yy, int n, double* /*host_partials*/,
                     cudaStream_t /*stream*/) {
    // The pass also fills y_out and s_out as it sums; both are complete once sum_chunks returns.
    const DifferenceSums sums = sum_chunks<DifferenceSums>(n, [&](long long lo, long long hi) {
        return differences(grad, grad_prev, gamma, gamma_prev, y_out, s_out, lo, hi);
    });
    ys = sums.ys;
    yy = sums.yy;
}

// Runs both halves back to back with a local array for the three sums. For n <= 0 direc stays as
// it is.
void launch_low_rank_search_direc(double* direc, const double* sol_y, const double* grad, const double* y_vec,
                                  const double* s_vec, double ys, double reg, int n, double* /*host_partials*/,
                                  cudaStream_t stream) {
    if (n <= 0) return;
    double sums[3];
    launch_low_rank_search_direc_dots(direc, sol_y, grad, y_vec, s_vec, n, sums, stream);
    finish_low_rank_search_direc(direc, sol_y, s_vec, ys, reg, n, sums, stream);
}

// The two halves: the host runs each as it is called, so the dot products
// themselves are kept, in the first three slots.
void launch_low_rank_search_direc_dots(const double* direc, const double* sol_y, const double* grad,
                                       const double* y_vec, const double* s_vec, int n, double* host_partials,
                                       cudaStream_t /*stream*/) {
    // Leaves host_partials unwritten; finish_low_rank_search_direc returns on the same test before
    // it would read them.
    if (n <= 0) return;
    const DirectionDots dots = sum_chunks<DirectionDots>(
        n, [&](long long lo, long long hi) { return direction_dots(s_vec, grad, y_vec, sol_y, direc, lo, hi); });
    // These slots are a contract with finish_low_rank_search_direc, which reads them by index:
    // grad . s, sol_y . y, then y . direc.
    host_partials[0] = dots.sg;
    host_partials[1] = dots.ysoly;
    host_partials[2] = dots.yd;
}

// Needs the sums from the dots half, with direc unchanged in between: the third one was taken on
// direc before this update.
void finish_low_rank_search_direc(double* direc, const double* sol_y, const double* s_vec, double ys, double reg,
                                  int n, const double* host_partials, cudaStream_t /*stream*/) {
    if (n <= 0) return;
    // Computed once, before any entry of direc changes, so the whole vector is updated with the
    // same pair.
    const velmora::LowRankCoefficients c =
        velmora::low_rank_coefficients(host_partials[0], host_partials[1], host_partials[2], ys, reg);
    for_chunks(n, [&](long long lo, long long hi) { update_direction(direc, s_vec, sol_y, c.s, c.sol_y, lo, hi); });
}
