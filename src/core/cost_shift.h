// Costs far from zero against reg, shifted where that matters: both drivers
// work with M'_ij = M_ij - r_i - s_j (r the row minima of M, s the column
// minima of M - r) whenever the shifts are large against reg. The plan is
// the same for M and M'; the potentials differ by r and s. Without the
// shift, potentials of the size of |M| leave alpha_i + beta_j - M_ij with an
// absolute rounding of ulp(|M|), which is reg itself once |M| / reg nears
// 1e16: the stopping tests then pass on plans far from the marginals.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/device_memory.h"
#include "platform/platform.h"

namespace velmora {

// Shifts of at most this many reg are not made: their rounding in the
// potentials is below 2^-52 * 1e6 * reg, about 2e-10 * reg, a relative error
// of 2e-10 in the plan entries, under the tolerances solves ask of their
// marginals; a problem below it keeps its iterates bit for bit.
constexpr double kCostShiftThreshold = 1e6;
// The shifted costs' range against reg beyond which double precision cannot
// tell plan entries apart: ulp(range) / reg is then 0.2 or more, so plan
// entries are off by that much in their exponent whatever the solver does.
constexpr double kResolvableCostRange = 1e15;

class CostShift {
public:
    // Reads the n x m costs M (device memory) on `stream`. Refuses, as
    // std::runtime_error, costs whose range after the shift cannot be
    // resolved at this reg. When the shift is made and `writable` is
    // non-null (a staged copy of M the caller owns), M' is written there;
    // otherwise into a buffer of its own. `largest`, when finite, is the
    // largest |M_ij| over the allowed pairs, measured by the caller: costs
    // that small against reg need no shift and have a resolvable range, and
    // M is then not read at all.
    CostShift(const double* M, int n, int m, double reg, cudaStream_t stream, double* writable = nullptr,
              double largest = NAN);

    bool active() const { return active_; }
    // The costs the solver works with: M' when shifted, M otherwise.
    const double* costs() const { return costs_; }
    // Potentials of M into those of M' (alpha - r, beta - s) and back
    // (alpha + r, beta + s), device vectors on `stream`; nothing when the
    // costs are not shifted.
    void to_shifted(double* alpha, double* beta, cudaStream_t stream) const;
    void to_original(double* alpha, double* beta, cudaStream_t stream) const;

private:
    int n_, m_;
    bool active_ = false;
    const double* costs_;
    DeviceArray<double> r_, s_, shifted_;
};

// Device bytes a CostShift may allocate for a problem whose largest |M| over
// its allowed pairs is `largest_cost`: the shifted copy when a shift is
// possible at all (|r_i| <= largest, s_j <= 2 largest) and no staged copy can
// take it, 0 otherwise. The minima's vectors are counted in the drivers'.
size_t cost_shift_device_bytes(int n, int m, double largest_cost, double reg, bool inputs_on_device);

}  // namespace velmora
