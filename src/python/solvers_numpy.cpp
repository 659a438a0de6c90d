/*
 * Solves entropic transport problems given as NumPy arrays, in a single call or through an object
 * that keeps its state between runs. Both ways go through checked_inputs, which tests types,
 * shapes, options and memory on the arrays as given, and then converts M and tests the numbers.
 * The single-call solvers wrap their core call in a lambda for solve(), which allocates the
 * results, runs it and reports. NumpyProblem keeps the converted arrays and a core built on the
 * support of the weights, and maps duals and plans between that support and the full n x m
 * problem.
 */
#include "python/solvers_numpy.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "python/frontend_common.h"
#include "python/numpy_arrays.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "solvers.h"

namespace velmora::numpy_frontend {

namespace {

using frontend::Problem;
namespace arrays = velmora::numpy_arrays;

// The arguments as given, before any conversion.
struct Given {
    // Kept unconverted so that shapes and memory can be checked before a possibly large copy of M
    // is made.
    py::array M, a, b;
    std::optional<py::array> x0;  // absent unless given
};

// x0 stays empty here: its length can be judged once n and m are known, so checked_inputs fills it
// in after the shape check.
Given look_at(const py::object& M, const py::object& a, const py::object& b) {
    Given g{arrays::look_at(M, "M"), arrays::look_at(a, "a"), arrays::look_at(b, "b"), std::nullopt};
    arrays::require_real(g.M, "M");
    arrays::require_real(g.a, "a");
    arrays::require_real(g.b, "b");
    return g;
}

// A length is read where the number of dimensions is right and otherwise keeps its default, so a
// wrong array is reported by check_shapes and not by a read of a missing axis.
frontend::Shapes shapes_of(const Given& g) {
    frontend::Shapes s;
    s.M_dims = g.M.ndim();
    if (s.M_dims == 2) {
        s.rows = arrays::length(g.M, 0);
        s.cols = arrays::length(g.M, 1);
    }
    s.a_dims = g.a.ndim();
    if (s.a_dims == 1) s.a_len = arrays::length(g.a, 0);
    s.b_dims = g.b.ndim();
    if (s.b_dims == 1) s.b_len = arrays::length(g.b, 0);
    return s;
}

// The initial point, if given: any array-like of real numbers, 1-D of
// length n + m.
std::optional<py::array> look_at_x0(const py::kwargs& kwargs, const Problem& p) {
    if (!kwargs.contains("x0")) return std::nullopt;
    py::array x0 = arrays::look_at(kwargs["x0"], "x0");
    arrays::require_real(x0, "x0");
    // The dimension test goes first, so a 0-D x0 is refused without asking for its length.
    if (x0.ndim() != 1 || arrays::length(x0, 0) != static_cast<int64_t>(p.total()))
        throw std::runtime_error("x0 must be a 1D array of length n + m");
    return x0;
}

// The inputs in the storage the core reads.
struct Inputs {
    py::array_t<double> M, a, b;
    std::optional<py::array_t<double>> x0;
    // NaN until checked_inputs stores what check_numbers returned; convert does not set it.
    double largest = NAN;  // max |M_ij| over the allowed pairs of the support
    // A null pointer tells the core call that no starting point was given.
    const double* x0_data() const { return x0 ? x0->data() : nullptr; }
};

// Converts the weights, checks that the call fits in memory, then converts
// the rest. `core_bytes` is the core's own allocation for a problem of the
// given (support) size.
template <typename CoreBytes>
Inputs convert(const char* name, const Given& g, const Problem& p, CoreBytes core_bytes, double* rest_bytes,
               frontend::Support* support) {
    // The weights are converted ahead of the memory check because their values decide the support,
    // and the support decides how much the core allocates. They are short next to M, which waits
    // until the check has passed.
    Inputs in;
    in.a = arrays::converted<double>(g.a, "a");
    in.b = arrays::converted<double>(g.b, "b");

    const frontend::Support s = frontend::find_support(in.a.data(), in.b.data(), p);
    const double nm = static_cast<double>(p.n) * static_cast<double>(p.m);
    const double M_bytes = static_cast<double>(arrays::conversion_bytes<double>(g.M));
    // The plan and the dual at full size: n = 1000 and m = 2000 give 16000000 + 24000 = 16024000
    // bytes.
    double host = 8.0 * nm + 8.0 * p.total();
    if (g.x0) host += static_cast<double>(arrays::conversion_bytes<double>(*g.x0));
    const int ns = static_cast<int>(s.rows.size()), ms = static_cast<int>(s.cols.size());
    // Zero weights mean a smaller copy of the problem beside the full one. If 900 rows and 1500
    // columns of the 1000 x 2000 example remain, this adds 16 * 1350000 + 24 * 2400 = 21657600
    // bytes.
    if (!s.whole(p) && ns > 0 && ms > 0)  // the problem on the support, and its plan
        host += 16.0 * static_cast<double>(ns) * static_cast<double>(ms) + 24.0 * (ns + ms);
    // An empty support counts no core memory, and core_bytes is not called with a zero size. The
    // amount passed on as rest_bytes leaves out M_bytes, because M is already converted when the
    // second check uses it.
    frontend::check_memory(frontend::problem_call(name, p), M_bytes + host,
                           ns > 0 && ms > 0 ? static_cast<double>(core_bytes(ns, ms)) : 0.0);
    *rest_bytes = host;
    *support = s;

    in.M = arrays::converted<double>(g.M, "M");
    if (g.x0) in.x0 = arrays::converted<double>(*g.x0, "x0");
    return in;
}

// Costs far from zero against reg may need a shifted copy of M in the core:
// the memory of the call is checked again, with it, once the largest cost is
// known (what is left to allocate: `rest_bytes` in host memory, the core's).
template <typename CoreBytes>
void check_shift_memory(const char* name, const Problem& p, const frontend::Support& s, double largest, double reg,
                        double rest_bytes, CoreBytes core_bytes) {
    const int ns = static_cast<int>(s.rows.size()), ms = static_cast<int>(s.cols.size());
    // Zero means that no shifted copy is needed; the first check then still stands and is not
    // repeated.
    const double shift = static_cast<double>(sinkhorn_cost_shift_bytes(ns, ms, largest, reg, false));
    if (shift > 0.0)
        frontend::check_memory(frontend::problem_call(name, p), rest_bytes,
                               static_cast<double>(core_bytes(ns, ms)) + shift);
}

// The steps after the checks, shared by both solvers: result arrays, the core
// call on the support, the last guard, the dictionary, the report and the
// warnings.
py::dict solve(const char* name, const Inputs& in, double reg, double tol, int max_iter, int verbose, const Problem& p,
               const frontend::CoreCall& core, StopReason* reason, const SplrRunInfo* info = nullptr) {
    // Allocated at the full n x m and n + m sizes, whatever the support is; solve_on_support gets
    // p and these buffers and does the mapping.
    py::array_t<double> plan({static_cast<py::ssize_t>(p.n), static_cast<py::ssize_t>(p.m)});
    py::array_t<double> dual(static_cast<py::ssize_t>(p.total()));
    int niter = 0;
    {
        // The scope covers the core call alone. After an interrupt the exception is raised before
        // the results are looked at, so a single call returns no partial plan.
        const frontend::InterruptScope interrupt;
        // Raw pointers from here on: the arrays stay alive, held by `in` and above.
        const double *M = in.M.data(), *a = in.a.data(), *b = in.b.data(), *x0 = in.x0_data();
        double *P = plan.mutable_data(), *d = dual.mutable_data();
        frontend::run_released([&] { frontend::solve_on_support(M, a, b, x0, p, P, d, &niter, core); });
        interrupt.raise_if_interrupted();
    }
    frontend::check_finite_result(plan.data(), dual.data(), in.a.data(), in.b.data(), p);
    // SPLR reports its reason in info, BCD through the separate pointer; when info is given,
    // *reason is not read.
    frontend::Outcome outcome{info != nullptr ? info->reason : *reason, info, 0.0, false};
    outcome.marginal_error = frontend::full_marginal_error(plan.data(), in.a.data(), in.b.data(), p);
    // Has to follow the line above: marginals_deny is handed the outcome with marginal_error
    // already filled in.
    outcome.denied = frontend::marginals_deny(outcome, tol, in.a.data(), in.b.data(), p);
    py::dict out = frontend::result_dict(niter, plan, dual);
    if (verbose > 0) frontend::print_report(name, p, reg, tol, max_iter, niter, outcome);
    frontend::warn_about_outcome(name, outcome, tol);
    return out;
}

// What both solvers check before the core runs: the binding has read reg,
// tol and max_iter; then tol, the inputs' types, the shapes, x0's shape, the
// options (`read_options`), the memory, the numbers. Returns the inputs
// converted.
template <typename ReadOptions, typename CoreBytes>
Inputs checked_inputs(const char* name, const py::object& M_in, const py::object& a_in, const py::object& b_in,
                      double reg, double tol, const py::kwargs& kwargs, Problem* problem, ReadOptions read_options,
                      CoreBytes core_bytes, bool balanced = true) {
    // The order below decides which error a caller sees when several arguments are wrong, and
    // kProblemDoc promises the solvers' order for Problem too. Keep it when adding a check.
    frontend::check_tol(tol);
    Given g = look_at(M_in, a_in, b_in);
    Problem p = frontend::check_shapes(shapes_of(g), "array");
    // Set before read_options and the number checks, which receive p and so can tell a relaxed
    // problem from a balanced one.
    p.balanced = balanced;
    g.x0 = look_at_x0(kwargs, p);
    // Must run before convert: sinkhorn_splr reads its density here, and its core_bytes uses that
    // density.
    read_options(p);
    double rest = 0.0;
    frontend::Support support;
    Inputs in = convert(name, g, p, core_bytes, &rest, &support);
    // Besides checking, this finds the largest allowed |M_ij|, which the second memory check needs
    // and NumpyProblem later hands to its core.
    const double largest = frontend::check_numbers(in.M.data(), in.a.data(), in.b.data(), reg, in.x0_data(), p);
    check_shift_memory(name, p, support, largest, reg, rest, core_bytes);
    in.largest = largest;
    *problem = p;
    return in;
}

}  // namespace

py::dict sinkhorn_bcd(const py::object& M_in, const py::object& a_in, const py::object& b_in, frontend::Reg reg,
                      frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs) {
    Problem p;
    const Inputs in = checked_inputs(
        "sinkhorn_bcd", M_in, a_in, b_in, reg, tol, kwargs, &p, [](const Problem&) {},
        [](int n, int m) { return sinkhorn_bcd_device_bytes(n, m, false, false); });
    // Captured by reference in the lambda and passed to solve by pointer, so solve sees what the
    // core wrote. It must outlive the call.
    StopReason reason = StopReason::kMaxIter;
    return solve(
        "sinkhorn_bcd", in, reg, tol, max_iter, verbose, p,
        [&](const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* it, const double* x0c,
            double* d) {
            cuda_sinkhorn_bcd(Mc, ac, bc, P, reg, max_iter, tol, n, m, it, x0c, d, false, false, &reason);
        },
        &reason);
}

py::dict sinkhorn_splr(const py::object& M_in, const py::object& a_in, const py::object& b_in, frontend::Reg reg,
                       frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs) {
    Problem p;
    // Filled by the first lambda and read by the second and by the core call. Both capture by
    // reference, so they see the options checked_inputs has read in between and not the empty
    // initial ones.
    frontend::SplrOptions o{};
    const Inputs in = checked_inputs(
        "sinkhorn_splr", M_in, a_in, b_in, reg, tol, kwargs, &p,
        [&](const Problem& q) { o = frontend::read_splr_options(kwargs, q); },
        [&](int n, int m) { return sinkhorn_splr_device_bytes(n, m, o.density, false); });
    SplrRunInfo info;
    StopReason reason = StopReason::kMaxIter;
    // Passing &info makes solve take the stop reason from there; the reason variable fills the
    // parameter.
    return solve("sinkhorn_splr", in, reg, tol, max_iter, verbose, p,
                 [&](const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* it,
                     const double* x0c, double* d) {
                     cuda_sinkhorn_splr(Mc, ac, bc, P, reg, max_iter, tol, n, m, it, o.density, o.shift,
                                        o.sparsity_pattern_cycle, o.candidate_sinkhorn_iter, verbose, x0c, d, false,
                                        false, &info);
                 },
                 &reason, &info);
}

namespace {

// k weights of 1/k, so k = 4 gives 0.25 each and the sum is 1 up to rounding.
py::array_t<double> uniform(int k) {
    py::array_t<double> w(static_cast<py::ssize_t>(k));
    std::fill_n(w.mutable_data(), k, 1.0 / k);
    return w;
}

}  // namespace

// Makes the checks without solving. None for a or b stands for uniform weights. With costs false,
// M is examined for type and shape, but its values are neither converted nor read.
void check_inputs(const py::object& M_in, const py::object& a_in, const py::object& b_in, frontend::Reg reg,
                  frontend::Tol tol, frontend::MaxIter, bool costs) {
    frontend::check_tol(tol);
    const py::array M = arrays::look_at(M_in, "M");
    std::optional<py::array> a, b;
    if (!a_in.is_none()) a = arrays::look_at(a_in, "a");
    if (!b_in.is_none()) b = arrays::look_at(b_in, "b");
    arrays::require_real(M, "M");
    if (a) arrays::require_real(*a, "a");
    if (b) arrays::require_real(*b, "b");
    frontend::Shapes s;
    s.M_dims = M.ndim();
    if (s.M_dims == 2) {
        s.rows = arrays::length(M, 0);
        s.cols = arrays::length(M, 1);
    }
    // Absent weights are uniform: of the right shape.
    s.a_dims = a ? a->ndim() : 1;
    // Three cases: absent weights take the length that fits M, a 1-D array gives its own length,
    // and another number of dimensions gives 0 while a_dims carries the error.
    s.a_len = a ? (s.a_dims == 1 ? arrays::length(*a, 0) : 0) : s.rows;
    s.b_dims = b ? b->ndim() : 1;
    s.b_len = b ? (s.b_dims == 1 ? arrays::length(*b, 0) : 0) : s.cols;
    const Problem p = frontend::check_shapes(s, "array");

    const py::array_t<double> a_values = a ? arrays::converted<double>(*a, "a") : uniform(p.n);
    const py::array_t<double> b_values = b ? arrays::converted<double>(*b, "b") : uniform(p.m);
    // What the check converts, and the plan any solve of the problem needs.
    frontend::check_memory(frontend::problem_call("solve", p),
                           (costs ? static_cast<double>(arrays::conversion_bytes<double>(M)) : 0.0) +
                               8.0 * static_cast<double>(p.n) * static_cast<double>(p.m),
                           0.0);
    // The weights and reg are tested before the costs, so these errors come first and do not wait
    // for a conversion of M.
    frontend::check_reg_and_weights(reg, a_values.data(), b_values.data(), p);
    frontend::check_potential_scale(reg, a_values.data(), b_values.data(), p);
    if (!costs) return;
    const py::array_t<double> M_values = arrays::converted<double>(M, "M");
    // The inner call runs first and checks the entries of M; its result is then compared with reg.
    frontend::check_cost_scale(frontend::check_costs(M_values.data(), a_values.data(), b_values.data(), p), reg);
}

// The c_style flag makes both arrays contiguous and row by row, as the plain pointers given to
// plan_sums require. The tuple holds the row sums, the column sums and the value, in that order.
py::tuple plan_summary(const py::array_t<double, py::array::c_style>& plan,
                       const py::array_t<double, py::array::c_style>& M) {
    if (plan.ndim() != 2 || M.ndim() != 2 || plan.shape(0) != M.shape(0) || plan.shape(1) != M.shape(1))
        throw std::invalid_argument("plan and M must be 2D arrays of the same shape");
    const Problem p{static_cast<int>(plan.shape(0)), static_cast<int>(plan.shape(1))};
    py::array_t<double> rows(static_cast<py::ssize_t>(p.n)), cols(static_cast<py::ssize_t>(p.m));
    const double value = frontend::plan_sums(plan.data(), M.data(), p, rows.mutable_data(), cols.mutable_data());
    return py::make_tuple(rows, cols, value);
}

// ------------------------------------------------------------ Problem

NumpyProblem::NumpyProblem(const py::object& M_in, const py::object& a_in, const py::object& b_in, frontend::Reg reg,
                           const py::object& unbalanced)
    : marginals_(frontend::read_marginals(unbalanced)) {
    // The constructor takes no starting point, so the keyword arguments are empty; a dual is given
    // later through set_dual. The tolerance 0.0 below fills a parameter, since each run brings its
    // own.
    const py::kwargs none;
    const bool relaxed = !marginals_.balanced();
    const Inputs in = checked_inputs(
        "Problem", M_in, a_in, b_in, reg, 0.0, none, &p_, [](const frontend::Problem&) {},
        [relaxed](int n, int m) { return velmora::TransportProblem::device_bytes(n, m, false, relaxed); }, !relaxed);
    reg_ = reg;
    // Copying a py::array_t shares its buffer and adds a reference. The members keep the storage
    // alive, as the core may go on reading M in place, and later methods check results against a_
    // and b_.
    M_ = in.M;
    a_ = in.a;
    b_ = in.b;
    // Found again because checked_inputs keeps its support to itself.
    support_ = frontend::find_support(a_.data(), b_.data(), p_);
    const double* M = M_.data();
    const double* a = a_.data();
    const double* b = b_.data();
    // p_ is the problem as the caller sees it, s_ the one the core solves. They are equal when no
    // weight is zero.
    s_ = p_;
    if (!support_.whole(p_)) {
        s_ = frontend::Problem{static_cast<int>(support_.rows.size()), static_cast<int>(support_.cols.size()),
                               p_.balanced};
        Ms_.resize(static_cast<size_t>(s_.n) * s_.m);
        // Packs the supported rows and columns together. With m = 2, both columns kept and rows
        // {0, 2}, r = 1 reads from M + 2 * 2 and writes to Ms_ + 1 * 2.
        for (int r = 0; r < s_.n; ++r) {
            const double* src = M + static_cast<size_t>(support_.rows[r]) * p_.m;
            double* dst = Ms_.data() + static_cast<size_t>(r) * s_.m;
            for (int c = 0; c < s_.m; ++c) dst[c] = src[support_.cols[c]];
            as_.push_back(a[support_.rows[r]]);
        }
        for (int c = 0; c < s_.m; ++c) bs_.push_back(b[support_.cols[c]]);
        // Taken after the last push_back, since a growing vector may move its storage. The vectors
        // are members, so the pointers stay valid for the life of the object.
        M = Ms_.data();
        a = as_.data();
        b = bs_.data();
    }
    frontend::run_released([&] {
        core_ = std::make_unique<velmora::TransportProblem>(velmora::DenseCosts{M, false, in.largest}, a, b, reg, s_.n,
                                                            s_.m, marginals_);
    });
}

// The arguments are checked before the lock, so a wrong one fails without waiting for a run in
// progress.
void NumpyProblem::run_bcd(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol) {
    frontend::check_tol(tol);
    const double full = frontend::read_full_tol(full_tol);
    const auto lock = frontend::hold(busy_);
    const frontend::InterruptScope interrupt;
    frontend::run_released([&] { core_->run_bcd(max_iter, tol, full); });
    interrupt.raise_if_interrupted();
}

void NumpyProblem::run_splr(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol,
                       const py::kwargs& kwargs) {
    frontend::check_tol(tol);
    const double full = frontend::read_full_tol(full_tol);
    // Read against p_, the caller's sizes, not the smaller s_ that the core works on.
    const SplrRunOptions options = frontend::read_run_options(kwargs, p_);
    const auto lock = frontend::hold(busy_);
    {
        const frontend::InterruptScope interrupt;
        frontend::run_released([&] { core_->run_splr(max_iter, tol, options, full); });
        interrupt.raise_if_interrupted();
    }
    // Outside the interrupt scope but under the lock, so the info is that of the run just made.
    frontend::warn_after_run("Problem.run_splr", core_->info(), true, tol);
}

// The core is touched in the last line alone, so an x refused by an earlier check leaves the
// current dual in place.
void NumpyProblem::set_dual(const py::object& x_in) {
    const auto lock = frontend::hold(busy_);
    py::array x = arrays::look_at(x_in, "x");
    arrays::require_real(x, "x");
    if (x.ndim() != 1 || arrays::length(x, 0) != static_cast<int64_t>(p_.total()))
        throw std::runtime_error("x must be a 1D array of length n + m");
    const py::array_t<double> values = arrays::converted<double>(x, "x");
    const double* v = values.data();
    frontend::check_x0_on_support(v, a_.data(), b_.data(), reg_, p_);
    std::vector<double> on_support(s_.total());
    // Picks the supported entries; beta starts at p_.n in x but at s_.n in the packed vector. With
    // n = 3, m = 2, rows {0, 2} and both columns, the entries 0, 2, 3, 4 of x are taken, in that
    // order.
    for (int r = 0; r < s_.n; ++r) on_support[r] = v[support_.whole(p_) ? r : support_.rows[r]];
    for (int c = 0; c < s_.m; ++c) on_support[s_.n + c] = v[p_.n + (support_.whole(p_) ? c : support_.cols[c])];
    core_->set_dual(on_support.data(), false);
}

py::array_t<double> NumpyProblem::dual() const {
    const auto lock = frontend::hold(busy_);
    py::array_t<double> out(static_cast<py::ssize_t>(p_.total()));
    if (support_.whole(p_)) {
        core_->dual(out.mutable_data(), false);
        return out;
    }
    std::vector<double> d(s_.total());
    core_->dual(d.data(), false);
    double* o = out.mutable_data();
    // Fills the whole vector first, so what the two loops leave alone is -inf. They undo the
    // packing of set_dual: with rows {0, 2} of 3 and both columns, d goes to the entries 0, 2, 3,
    // 4, and entry 1 stays -inf.
    std::fill(o, o + p_.total(), -INFINITY);
    for (int r = 0; r < s_.n; ++r) o[support_.rows[r]] = d[r];
    for (int c = 0; c < s_.m; ++c) o[p_.n + support_.cols[c]] = d[s_.n + c];
    return out;
}

py::array_t<double> NumpyProblem::plan() {
    // plan() calls dual() further down, which takes busy_ again on the same thread, so the mutex
    // has to be recursive.
    const auto lock = frontend::hold(busy_);
    py::array_t<double> out({static_cast<py::ssize_t>(p_.n), static_cast<py::ssize_t>(p_.m)});
    const double* plan = core_->plan();
    double* o = out.mutable_data();
    const size_t cells = static_cast<size_t>(s_.n) * s_.m;
    // On the whole support the core's layout is the result's, and one copy is enough. Otherwise
    // the packed plan needs a host vector to be spread out from.
    if (support_.whole(p_)) {
        CUDA_CHECK(cudaMemcpy(o, plan, cells * sizeof(double), cudaMemcpyDeviceToHost));
    } else {
        std::vector<double> sub(cells);
        CUDA_CHECK(cudaMemcpy(sub.data(), plan, cells * sizeof(double), cudaMemcpyDeviceToHost));
        std::fill(o, o + static_cast<size_t>(p_.n) * p_.m, 0.0);
        // With m = 2, both columns kept and rows {0, 2}, sub[1 * 2 + 1] goes to o[2 * 2 + 1]. Row
        // 1 keeps the zeros of the fill above.
        for (int r = 0; r < s_.n; ++r)
            for (int c = 0; c < s_.m; ++c)
                o[static_cast<size_t>(support_.rows[r]) * p_.m + support_.cols[c]] = sub[static_cast<size_t>(r) * s_.m + c];
    }
    // The solvers' last guard: an overflow is not a plan.
    const py::array_t<double> d = dual();
    frontend::check_finite_result(o, d.data(), a_.data(), b_.data(), p_);
    return out;
}

py::array_t<double> NumpyProblem::take_plan() {
    const auto lock = frontend::hold(busy_);
    // The core's buffer becomes the array's where it is host memory and the
    // plan needs no zero rows or columns around it; elsewhere a copy.
    if (!(velmora::kDeviceMemoryIsHostMemory && support_.whole(p_))) return plan();
    // The buffer moves out of the core into a heap object, so that it can outlive this call and
    // the problem itself.
    auto* owned = new velmora::DeviceArray<double>(core_->take_plan());
    // Given as the base of the array below, the capsule makes NumPy use the buffer without a copy
    // and deletes it with the last reference. It is made before the array, so a failure there
    // still frees the buffer.
    const py::capsule release(owned, [](void* p) { delete static_cast<velmora::DeviceArray<double>*>(p); });
    py::array_t<double> out({static_cast<py::ssize_t>(p_.n), static_cast<py::ssize_t>(p_.m)}, owned->get(), release);
    const py::array_t<double> d = dual();
    // If this throws, out and its buffer are released; the core has already given the buffer up,
    // and a later plan() takes a new one.
    frontend::check_finite_result(out.data(), d.data(), a_.data(), b_.data(), p_);
    return out;
}

py::dict NumpyProblem::info() {
    const auto lock = frontend::hold(busy_);
    // The core measures the error on the support, which is the error of the full problem too: a
    // row or column left out has zero weight and zero plan entries and adds nothing.
    return frontend::problem_info(core_->info(), core_->full_error());
}

}  // namespace velmora::numpy_frontend
