/*
 * Decides whether a cost matrix needs its row and column minima subtracted, does so, and converts
 * potentials to match. The constructor settles this once: it computes the minima on the device,
 * reads them back, refuses an unresolvable range, then either drops them or writes the shifted
 * costs. Both conversions depend on that outcome and reuse the minima kept on the device.
 */
#include "core/cost_shift.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/short_number.h"
#include "cost_shift_kernel.h"
#include "platform/check.h"
#include "utils.h"

namespace velmora {

namespace {

double largest_magnitude(const std::vector<double>& v) {
    double largest = 0.0;
    for (const double x : v) largest = std::max(largest, std::fabs(x));
    return largest;
}

}  // namespace

CostShift::CostShift(const double* M, int n, int m, double reg, cudaStream_t stream, double* writable,
                     double largest)
    : n_(n), m_(m), costs_(M) {
    // Every minimum and the range after the shift (at most twice the
    // largest) are then within the threshold: nothing to find.
    if (largest <= kCostShiftThreshold * reg) return;
    // A NaN `largest`, the default, fails the comparison above, so the minima are then measured.
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m);
    r_ = DeviceArray<double>(N);
    s_ = DeviceArray<double>(Mc);
    const DeviceArray<double> top(Mc);
    compute_cost_row_min(M, r_.get(), n, m, stream);
    compute_cost_col_min(M, r_.get(), s_.get(), top.get(), n, m, stream);
    std::vector<double> r(N), s(Mc), range(Mc);
    CUDA_CHECK(cudaMemcpyAsync(r.data(), r_.get(), N * sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaMemcpyAsync(s.data(), s_.get(), Mc * sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaMemcpyAsync(range.data(), top.get(), Mc * sizeof(double), cudaMemcpyDeviceToHost, stream));
    // The host vectors may be read only after this wait, since the three copies are asynchronous.
    CUDA_CHECK(cudaStreamSynchronize(stream));

    const double spread = largest_magnitude(range);
    // Negated so that a NaN ratio (0 / 0) is refused too.
    if (!(spread / reg <= kResolvableCostRange)) {
        throw std::runtime_error(
            "M cannot be resolved in double precision at this reg: its costs span " + short_number(spread) +
            " on the support once shifted by their row and column minima, " + short_number(spread / reg) +
            " times reg (at most " + short_number(kResolvableCostRange) +
            " can be resolved): increase reg or rescale M");
    }
    // With reg = 1e-2 the limit is 1e4: a row minimum of 2e4 triggers the shift, 9e3 alone does
    // not.
    active_ = std::max(largest_magnitude(r), largest_magnitude(s)) > kCostShiftThreshold * reg;
    if (!active_) {
        r_ = DeviceArray<double>();
        s_ = DeviceArray<double>();
        return;
    }
    double* out = writable;
    if (out == nullptr) {
        shifted_ = DeviceArray<double>(N * Mc);
        out = shifted_.get();
    }
    apply_cost_shift(M, r_.get(), s_.get(), out, n, m, stream);
    costs_ = out;
}

// Keeps alpha + beta - M unchanged: with M = 10, r = 5, s = 2, potentials 6 and 3 become 1 and 1,
// and 9 - 10 equals 2 - 3.
void CostShift::to_shifted(double* alpha, double* beta, cudaStream_t stream) const {
    if (!active_) return;
    compute_axpy_cuda(r_.get(), alpha, -1.0, alpha, n_, stream);
    compute_axpy_cuda(s_.get(), beta, -1.0, beta, m_, stream);
}

void CostShift::to_original(double* alpha, double* beta, cudaStream_t stream) const {
    if (!active_) return;
    compute_axpy_cuda(r_.get(), alpha, 1.0, alpha, n_, stream);
    compute_axpy_cuda(s_.get(), beta, 1.0, beta, m_, stream);
}

size_t cost_shift_device_bytes(int n, int m, double largest_cost, double reg, bool inputs_on_device) {
    const bool staged = !(inputs_on_device || kHostPointersAreDevicePointers);
    if (staged || !(2.0 * largest_cost > kCostShiftThreshold * reg)) return 0;
    // Widened before multiplying, as n * m can exceed int.
    return static_cast<size_t>(n) * static_cast<size_t>(m) * sizeof(double);
}

}  // namespace velmora
