// Host launchers of the cost shift (declared in cost_shift_kernel.h). Minima
// and maxima do not depend on the order of the pass, so the results equal the
// kernels' bit for bit.
#include "cost_shift_kernel.h"

#include <cmath>
#include <cstddef>

namespace {

// Fixes the length of the stack arrays low and high below, so a thread holds 2 x 512 doubles, 8
// KiB, whatever m is. With m = 1200 the blocks are 512, 512 and 176 columns wide.
constexpr int kColumnBlock = 512;

}  // namespace

void compute_cost_row_min(const double* M, double* r, int n, int m, cudaStream_t) {
    const size_t cols = static_cast<size_t>(m);
#pragma omp parallel for schedule(static) if (static_cast<double>(n) * m > 262144.0)
    for (int i = 0; i < n; ++i) {
        const double* row = M + static_cast<size_t>(i) * cols;
        double low = INFINITY;
#pragma omp simd reduction(min : low)
        for (size_t j = 0; j < cols; ++j) low = row[j] < low ? row[j] : low;
        // low is still INFINITY when the row has no allowed pair. Storing 0 then keeps M_ij - r_i
        // at +inf in the later passes, where inf - inf would give NaN.
        r[i] = low < INFINITY ? low : 0.0;
    }
}

void compute_cost_col_min(const double* M, const double* r, double* s, double* top, int n, int m, cudaStream_t) {
    const size_t cols = static_cast<size_t>(m);
    // Blocks of columns, each streaming over the rows: contiguous reads.
#pragma omp parallel for schedule(static) if (static_cast<double>(n) * m > 262144.0)
    for (int j0 = 0; j0 < m; j0 += kColumnBlock) {
        const int width = m - j0 < kColumnBlock ? m - j0 : kColumnBlock;
        double low[kColumnBlock], high[kColumnBlock];
        for (int k = 0; k < width; ++k) {
            low[k] = INFINITY;
            high[k] = -INFINITY;
        }
        for (int i = 0; i < n; ++i) {
            const double* row = M + static_cast<size_t>(i) * cols + j0;
            const double ri = r[i];
#pragma omp simd
            for (int k = 0; k < width; ++k) {
                // A forbidden pair gives d = +inf, which would win the test against high, so the
                // mask keeps it out of the maximum.
                const bool allowed = row[k] < INFINITY;
                const double d = row[k] - ri;
                low[k] = allowed && d < low[k] ? d : low[k];
                high[k] = allowed && d > high[k] ? d : high[k];
            }
        }
        for (int k = 0; k < width; ++k) {
            // Without an allowed pair low and high keep their starting values and high - low would
            // be -inf; such a column gets 0 in both outputs.
            const bool any = low[k] < INFINITY;
            s[j0 + k] = any ? low[k] : 0.0;
            top[j0 + k] = any ? high[k] - low[k] : 0.0;
        }
    }
}

// Subtracts in the same order as compute_cost_col_min, so with its s a column's smallest entry
// becomes exactly 0. An entry 7 with r_i = 4 and s_j = 1 becomes 2. Each output depends only on
// the input at the same place, which is what lets out be M.
void apply_cost_shift(const double* M, const double* r, const double* s, double* out, int n, int m, cudaStream_t) {
    const size_t cols = static_cast<size_t>(m);
#pragma omp parallel for schedule(static) if (static_cast<double>(n) * m > 262144.0)
    for (int i = 0; i < n; ++i) {
        const double* row = M + static_cast<size_t>(i) * cols;
        double* dst = out + static_cast<size_t>(i) * cols;
        const double ri = r[i];
#pragma omp simd
        for (size_t j = 0; j < cols; ++j) dst[j] = (row[j] - ri) - s[j];
    }
}
