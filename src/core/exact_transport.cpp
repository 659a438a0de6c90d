#include "core/exact_transport.h"

// LEMON from its headers alone: the one symbol its library would add
// (lemon::INVALID) is then defined in this file.
#define LEMON_ONLY_TEMPLATES
#include <lemon/network_simplex.h>
#include <lemon/static_graph.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using Graph = lemon::StaticDigraph;
using Simplex = lemon::NetworkSimplex<Graph, int64_t, int64_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The weights' unit: a total mass is 2^52 units, so that each weight keeps
// double precision relative to the mass and no flow comes near int64's range.
constexpr double kMassUnits = 4503599627370496.0;  // 2^52
// LEMON gives its artificial arcs the cost int64_max / 2 + 1 and its tree
// potentials are sums of at most one artificial cost and one cost per node;
// costs below 2^60 / nodes keep every sum of two potentials and a cost inside
// int64 with room to spare.
constexpr double kCostUnits = 1152921504606846976.0;  // 2^60

// The costs of the arcs, quantised when LEMON reads them (no n x m copy).
class ArcCosts {
public:
    using Key = Graph::Arc;
    using Value = int64_t;
    ArcCosts(const Graph& g, const double* M, int64_t m, const std::vector<int64_t>& rows,
             const std::vector<int64_t>& cols, int row_nodes, double low, double range, double units)
        : g_(g), M_(M), m_(m), rows_(rows), cols_(cols), row_nodes_(row_nodes), low_(low), range_(range),
          units_(units) {}
    Value operator[](const Key& arc) const {
        const int s = g_.id(g_.source(arc)), t = g_.id(g_.target(arc)) - row_nodes_;
        // (c - low) / range is in [0, 1] whatever the range; units / range
        // alone may overflow (a range of 1e-300).
        return range_ > 0 ? std::llround((M_[rows_[s] * m_ + cols_[t]] - low_) / range_ * units_) : 0;
    }

private:
    const Graph& g_;
    const double* M_;
    int64_t m_;
    const std::vector<int64_t>& rows_;
    const std::vector<int64_t>& cols_;
    int row_nodes_;
    double low_, range_, units_;
};

// The arcs row to column of every allowed pair of the support, in row-major
// order (what StaticDigraph::build reads), without a list of them in memory.
class AllowedPairs {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<int, int>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    // At the first allowed pair of row s (s = ns: the end).
    AllowedPairs(const double* M, int64_t m, const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
                 int64_t s)
        : M_(M), m_(m), rows_(&rows), cols_(&cols), s_(s), t_(0) {
        settle();
    }
    reference operator*() const { return pair_; }
    pointer operator->() const { return &pair_; }
    AllowedPairs& operator++() {
        ++t_;
        settle();
        return *this;
    }
    AllowedPairs operator++(int) {
        AllowedPairs before = *this;
        ++*this;
        return before;
    }
    bool operator==(const AllowedPairs& o) const { return s_ == o.s_ && t_ == o.t_; }
    bool operator!=(const AllowedPairs& o) const { return !(*this == o); }

private:
    // Forward to the next allowed pair at or after (s, t).
    void settle() {
        const int64_t ns = static_cast<int64_t>(rows_->size()), ms = static_cast<int64_t>(cols_->size());
        while (s_ < ns) {
            const double* row = M_ + (*rows_)[s_] * m_;
            while (t_ < ms && row[(*cols_)[t_]] == kInf) ++t_;
            if (t_ < ms) {
                pair_ = {static_cast<int>(s_), static_cast<int>(ns + t_)};
                return;
            }
            ++s_;
            t_ = 0;
        }
        t_ = 0;
    }
    const double* M_;
    int64_t m_;
    const std::vector<int64_t>* rows_;
    const std::vector<int64_t>* cols_;
    int64_t s_, t_;
    value_type pair_{};
};

// Integer weights, each the nearest multiple of the unit, with their sum.
std::vector<int64_t> quantised(const std::vector<double>& w, double scale, int64_t* sum) {
    std::vector<int64_t> q(w.size());
    *sum = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        q[i] = std::llround(w[i] * scale);
        *sum += q[i];
    }
    return q;
}

// The two integer totals made equal on the largest weight of the larger
// side. The difference may be the rounding (half a unit per weight) and a
// mass difference of 1e-12 at most; more is refused, not moved onto a weight.
void balance(std::vector<int64_t>& qa, int64_t sa, std::vector<int64_t>& qb, int64_t sb) {
    std::vector<int64_t>& q = sa > sb ? qa : qb;
    const int64_t excess = sa > sb ? sa - sb : sb - sa;
    if (excess == 0) return;
    const double allowed = static_cast<double>(qa.size() + qb.size()) + 1e-12 * kMassUnits;
    auto top = std::max_element(q.begin(), q.end());
    if (static_cast<double>(excess) > allowed || *top <= excess)
        throw std::invalid_argument("exact transport: a and b must have the same total mass (to 1e-12, relative)");
    *top -= excess;
}

void check_weights(const double* w, int64_t k, const char* name) {
    double total = 0.0;
    for (int64_t i = 0; i < k; ++i) {
        if (!(std::isfinite(w[i]) && w[i] >= 0))
            throw std::invalid_argument(std::string("exact transport: ") + name +
                                        " must be finite and non-negative");
        total += w[i];
    }
    if (!(total > 0)) throw std::invalid_argument(std::string("exact transport: ") + name + " has no positive entry");
}

void check_inputs(const double* M, const double* a, const double* b, int64_t n, int64_t m) {
    if (n <= 0 || m <= 0) throw std::invalid_argument("exact transport: M is empty");
    check_weights(a, n, "a");
    check_weights(b, m, "b");
    for (int64_t k = 0; k < n * m; ++k)
        if (std::isnan(M[k]) || M[k] == -kInf)
            throw std::invalid_argument("exact transport: M must be finite or +inf (a forbidden pair), found " +
                                        std::to_string(M[k]));
}

}  // namespace

ExactTransportResult exact_transport(const double* M, const double* a, const double* b, int64_t n, int64_t m,
                                     double* plan, double* u, double* v) {
    ExactTransportResult out;
    check_inputs(M, a, b, n, m);
    std::fill(plan, plan + n * m, 0.0);

    // The problem on the support of the weights.
    std::vector<int64_t> rows, cols;
    std::vector<double> wa, wb;
    double mass_a = 0.0, mass_b = 0.0;
    for (int64_t i = 0; i < n; ++i)
        if (a[i] > 0) rows.push_back(i), wa.push_back(a[i]), mass_a += a[i];
    for (int64_t j = 0; j < m; ++j)
        if (b[j] > 0) cols.push_back(j), wb.push_back(b[j]), mass_b += b[j];
    const int64_t ns = static_cast<int64_t>(rows.size()), ms = static_cast<int64_t>(cols.size());
    const int64_t nodes = ns + ms;
    if (static_cast<double>(ns) * static_cast<double>(ms) > std::numeric_limits<int>::max() ||
        nodes > std::numeric_limits<int>::max())
        throw std::length_error("exact transport: the support has more pairs than LEMON's int arc indices hold (2^31)");

    double low = kInf, high = -kInf;
    for (int64_t s = 0; s < ns; ++s) {
        const double* row = M + rows[s] * m;
        for (int64_t t = 0; t < ms; ++t) {
            const double c = row[cols[t]];
            if (c == kInf) continue;  // a forbidden pair: no arc
            low = std::min(low, c);
            high = std::max(high, c);
        }
    }
    Graph g;
    g.build(static_cast<int>(nodes), AllowedPairs(M, m, rows, cols, 0), AllowedPairs(M, m, rows, cols, ns));

    const double weight_scale = kMassUnits / std::max(mass_a, mass_b);
    int64_t sa = 0, sb = 0;
    std::vector<int64_t> qa = quantised(wa, weight_scale, &sa), qb = quantised(wb, weight_scale, &sb);
    balance(qa, sa, qb, sb);
    Graph::NodeMap<int64_t> supply(g);
    for (int64_t s = 0; s < ns; ++s) supply[g.node(static_cast<int>(s))] = qa[s];
    for (int64_t t = 0; t < ms; ++t) supply[g.node(static_cast<int>(ns + t))] = -qb[t];

    const double range = g.arcNum() > 0 ? high - low : 0.0;
    if (!std::isfinite(range))  // the quantised costs would be NaN, and the pivots would not end
        throw std::invalid_argument("exact transport: the costs span more than the double range (max - min "
                                    "overflows); rescale M");
    out.cost_bound = g.arcNum() > 0 ? std::max(std::abs(low), std::abs(high)) : 0.0;
    const double units = std::floor(kCostUnits / static_cast<double>(nodes + 1));  // integer costs in [0, units]
    const double unit = range / units;  // the cost of one integer unit (0 when every cost is the same)
    ArcCosts costs(g, M, m, rows, cols, static_cast<int>(ns), g.arcNum() > 0 ? low : 0.0, range, units);

    // No arc mixing: the arcs are row-major already, and mixing cost 15%
    // more time at 2000 x 2000 and 3000 x 3000 (its setup; the pivots took
    // the same time).
    Simplex simplex(g, /*arc_mixing=*/false);
    simplex.costMap(costs).supplyMap(supply);
    if (simplex.run() != Simplex::OPTIMAL) {
        out.status = ExactTransportResult::kInfeasible;
        std::fill(u, u + n, kInf);
        std::fill(v, v + m, kInf);
        return out;
    }

    // The plan, and the support as a forest over the nodes.
    std::vector<std::vector<std::pair<int, double>>> adjacent(static_cast<size_t>(nodes));
    for (Graph::ArcIt arc(g); arc != lemon::INVALID; ++arc) {
        const int64_t f = simplex.flow(arc);
        if (f <= 0) continue;
        const int s = g.id(g.source(arc)), t = g.id(g.target(arc));
        const int64_t at = rows[s] * m + cols[t - ns];
        plan[at] = static_cast<double>(f) / weight_scale;
        adjacent[s].emplace_back(t, M[at]);
        adjacent[t].emplace_back(s, M[at]);
        ++out.support;
    }

    // Potentials in the units of M: exact on the support (u_i + v_j = M_ij),
    // each tree of the forest placed by LEMON's potential of its first node
    // (LEMON's reduced cost c + pi(source) - pi(target) >= 0 gives
    // u = -pi(row), v = pi(column) for the shifted, scaled costs).
    std::vector<double> pot(static_cast<size_t>(nodes));
    std::vector<char> placed(static_cast<size_t>(nodes), 0);
    std::vector<int> stack;
    for (int64_t r = 0; r < nodes; ++r) {
        if (placed[r]) continue;
        const double pi = static_cast<double>(simplex.potential(g.node(static_cast<int>(r))));
        pot[r] = r < ns ? -pi * unit + low : pi * unit;
        placed[r] = 1;
        stack.assign(1, static_cast<int>(r));
        while (!stack.empty()) {
            const int x = stack.back();
            stack.pop_back();
            for (const auto& [y, c] : adjacent[x]) {
                if (placed[y]) continue;
                pot[y] = c - pot[x];
                placed[y] = 1;
                stack.push_back(y);
            }
        }
    }
    std::fill(u, u + n, kInf);
    std::fill(v, v + m, kInf);
    for (int64_t s = 0; s < ns; ++s) u[rows[s]] = pot[s];
    for (int64_t t = 0; t < ms; ++t) v[cols[t]] = pot[ns + t];

    // Zero weights: the c-transform, rows against the support's columns,
    // then columns against every row placed.
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] > 0) continue;
        double best = kInf;
        for (int64_t t = 0; t < ms; ++t) best = std::min(best, M[i * m + cols[t]] - v[cols[t]]);
        u[i] = best;
    }
    for (int64_t j = 0; j < m; ++j) {
        if (b[j] > 0) continue;
        double best = kInf;
        for (int64_t i = 0; i < n; ++i)
            if (u[i] < kInf) best = std::min(best, M[i * m + j] - u[i]);
        v[j] = best;
    }

    // <a, u> = <b, v>, as POT centres them.
    double au = 0.0, bv = 0.0;
    for (int64_t s = 0; s < ns; ++s) au += wa[s] * pot[s];
    for (int64_t t = 0; t < ms; ++t) bv += wb[t] * pot[ns + t];
    const double shift = (bv - au) / (mass_a + mass_b);
    for (int64_t i = 0; i < n; ++i) u[i] += shift;
    for (int64_t j = 0; j < m; ++j) v[j] -= shift;
    out.dual_value = au + bv;

    // The certificate: dual feasibility on every allowed pair of the
    // support, complementary slackness on the plan.
    for (int64_t s = 0; s < ns; ++s) {
        const int64_t i = rows[s];
        for (int64_t t = 0; t < ms; ++t) {
            const int64_t j = cols[t], at = i * m + j;
            const double c = M[at];
            if (c == kInf) continue;
            const double reduced = c - u[i] - v[j];
            out.dual_violation = std::max(out.dual_violation, -reduced);
            if (plan[at] > 0) {
                out.cost += plan[at] * c;
                out.slackness = std::max(out.slackness, std::abs(reduced));
            }
        }
    }
    return out;
}

}  // namespace velmora
