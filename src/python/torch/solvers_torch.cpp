#include "python/torch/solvers_torch.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <sstream>
#include <limits>
#include <string>
#include <stdexcept>

#include "platform/check.h"
#include "platform/platform.h"
#include "python/frontend_common.h"
#include "python/torch/working_device.h"
#include "solvers.h"

namespace velmora::torch_frontend {

namespace {

using frontend::Problem;

frontend::Shapes shapes_of(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b) {
    frontend::Shapes s;
    s.M_dims = M.dim();
    if (s.M_dims == 2) {
        s.rows = M.size(0);
        s.cols = M.size(1);
    }
    s.a_dims = a.dim();
    if (s.a_dims == 1) s.a_len = a.size(0);
    s.b_dims = b.dim();
    if (s.b_dims == 1) s.b_len = b.size(0);
    return s;
}

// A contiguous float64 tensor on the working device with the values of `t`:
// `t` itself when it is one already, otherwise a single converted copy.
// (`to` asks for a contiguous result when it copies, but hands back a tensor
// of the right dtype and device as it is, strides and all: `contiguous`
// copies that one.) Lazily negated or conjugated views are resolved, so that
// the data pointer holds the values.
// A tensor over memory that is not aligned for doubles (a view into a byte
// buffer) is copied too.
at::Tensor to_working(const at::Tensor& t, const at::TensorOptions& options) {
    at::Tensor w = t.to(options, /*non_blocking=*/false, /*copy=*/false, at::MemoryFormat::Contiguous)
                       .contiguous()
                       .resolve_conj()
                       .resolve_neg();
    if (reinterpret_cast<std::uintptr_t>(w.const_data_ptr()) % alignof(double) != 0) w = w.clone();
    return w;
}

// Bytes to_working copies for `t`, about (0 when it is used in place).
double conversion_bytes(const at::Tensor& t, const at::TensorOptions& options) {
    const bool in_place = t.scalar_type() == at::kDouble && t.device() == options.device() && t.is_contiguous();
    return in_place ? 0.0 : 8.0 * static_cast<double>(t.numel());
}

// Complex values would lose their imaginary part in the conversion, and
// tensors of other kinds hold no numbers to solve with.
void require_real(const at::Tensor& t, const char* name) {
    // Sparse (and other non-strided) layouts have no dense storage to read.
    if (t.layout() != at::kStrided) {
        std::ostringstream text;
        text << name << " is a tensor of layout " << t.layout() << ": sparse tensors are not supported; call "
             << name << ".to_dense() first";
        throw py::type_error(text.str());
    }
    if (at::isComplexType(t.scalar_type()))
        throw py::type_error(std::string(name) + " must hold real numbers, not complex ones (dtype " +
                             std::string(c10::toString(t.scalar_type())) + ")");
    if (!at::isFloatingType(t.scalar_type()) && !at::isIntegralType(t.scalar_type(), /*includeBool=*/true))
        throw py::type_error(std::string(name) + " must be a tensor of real numbers, not of dtype " +
                             std::string(c10::toString(t.scalar_type())));
}

// The inputs of one call, on the working device.
struct Inputs {
    at::Tensor M, a, b;
    at::Tensor x0;  // undefined when absent
};

// The initial point, if given: a tensor (anything else raises the binding's
// cast error), 1-D of length n + m, any dtype and device.
at::Tensor read_x0(const py::kwargs& kwargs, const Problem& p, const at::TensorOptions& options) {
    if (!kwargs.contains("x0")) return {};
    const at::Tensor x0 = kwargs["x0"].cast<at::Tensor>();
    if (x0.dim() != 1 || x0.size(0) != static_cast<int64_t>(p.total()))
        throw std::runtime_error("x0 must be a 1D tensor of length n + m");
    require_real(x0, "x0");
    return to_working(x0, options);
}

// The numbers, checked as the NumPy front-end checks them. The weights and
// x0 are read in host memory (a copy of n + m values off the CPU); the costs
// stay where they are.
// Returns the largest |M| over the allowed pairs of the support.
double check_numbers(const Inputs& in, double reg, const at::Tensor& a_host, const at::Tensor& b_host,
                     const Problem& p) {
    const double* a = a_host.const_data_ptr<double>();
    const double* b = b_host.const_data_ptr<double>();
    frontend::check_reg_and_weights(reg, a, b, p);
    frontend::check_masses(a, b, p);
    frontend::check_potential_scale(reg, a, b, p);
    const double largest = check_costs(in.M, in.a, in.b, a_host, b_host, p);
    frontend::check_cost_scale(largest, reg);
    if (in.x0.defined()) frontend::check_x0_on_support(in.x0.cpu().const_data_ptr<double>(), a, b, reg, p);
    return largest;
}

struct Solution {
    at::Tensor plan, dual;
    int niter = 0;
};

// The core entry is called with pointers into tensors on the working device
// (its device memory), x0 null when absent.
using frontend::CoreCall;

Solution run_core(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, const at::Tensor& x0, int n, int m,
                  const at::TensorOptions& options, const DeviceScope& scope, const CoreCall& core) {
    Solution s{at::empty({n, m}, options), at::empty({static_cast<int64_t>(n) + m}, options), 0};
    const double *Mp = M.const_data_ptr<double>(), *ap = a.const_data_ptr<double>(), *bp = b.const_data_ptr<double>();
    const double* x0p = x0.defined() ? x0.const_data_ptr<double>() : nullptr;
    double *P = s.plan.mutable_data_ptr<double>(), *d = s.dual.mutable_data_ptr<double>();
    frontend::run_released([&] {
        scope.wait_for_pytorch_stream();
        core(Mp, ap, bp, P, n, m, &s.niter, x0p, d);
        scope.hand_over_to_pytorch_stream();
    });
    return s;
}

// Zero weights: the problem is solved on the support (frontend::Support), by
// tensor indexing on the working device; the rows and columns of zero weight
// get zero plan entries and -inf potentials.
Solution solve_on_support(const Inputs& in, const frontend::Support& support, const Problem& p,
                          const at::TensorOptions& options, const DeviceScope& scope, const CoreCall& core) {
    if (support.whole(p)) return run_core(in.M, in.a, in.b, in.x0, p.n, p.m, options, scope, core);

    const at::TensorOptions index_options = at::TensorOptions(at::kLong).device(options.device());
    const at::Tensor rows = at::tensor(at::IntArrayRef(support.rows), at::kLong).to(index_options);
    const at::Tensor cols = at::tensor(at::IntArrayRef(support.cols), at::kLong).to(index_options);
    const int ns = static_cast<int>(support.rows.size()), ms = static_cast<int>(support.cols.size());
    const at::Tensor Ms = in.M.index_select(0, rows).index_select(1, cols).contiguous();
    const at::Tensor as = in.a.index_select(0, rows).contiguous();
    const at::Tensor bs = in.b.index_select(0, cols).contiguous();
    at::Tensor xs;
    if (in.x0.defined())
        xs = at::cat({in.x0.slice(0, 0, p.n).index_select(0, rows), in.x0.slice(0, p.n).index_select(0, cols)});
    const Solution sub = run_core(Ms, as, bs, xs, ns, ms, options, scope, core);

    Solution s{at::zeros({p.n, p.m}, options),
               at::full({static_cast<int64_t>(p.total())}, -std::numeric_limits<double>::infinity(), options),
               sub.niter};
    s.plan.index_put_({rows.unsqueeze(1), cols}, sub.plan);
    s.dual.index_put_({rows}, sub.dual.slice(0, 0, ns));
    s.dual.index_put_({cols.add(p.n)}, sub.dual.slice(0, ns));
    return s;
}

// The steps both solvers share; `read_options` runs after x0 is read and
// before the numbers are checked, as in the NumPy front-end.
template <typename ReadOptions, typename CoreBytes, typename Core>
py::dict solve(const char* name, const at::Tensor& M_in, const at::Tensor& a_in, const at::Tensor& b_in, double reg,
               double tol, int max_iter, int verbose, const py::kwargs& kwargs, ReadOptions read_options,
               CoreBytes core_bytes, Core core_entry, const StopReason* reason, const SplrRunInfo* info = nullptr) {
    // Conversions here are not part of any graph the caller differentiates.
    const c10::NoGradGuard no_grad;
    frontend::check_tol(tol);
    require_real(M_in, "M");
    require_real(a_in, "a");
    require_real(b_in, "b");
    const Problem p = frontend::check_shapes(shapes_of(M_in, a_in, b_in), "tensor");

    const at::TensorOptions src_options = M_in.options();
    const at::TensorOptions options = at::TensorOptions().dtype(at::kDouble).device(working_device(M_in));
    Inputs in{{}, to_working(a_in, options), to_working(b_in, options), {}};
    const DeviceScope scope(options.device());

    in.x0 = read_x0(kwargs, p, options);
    const auto solver_options = read_options(p);
    const at::Tensor a_host = in.a.cpu(), b_host = in.b.cpu();

    // Memory, before M is converted: its conversion, the plan (and its copy
    // in the caller's dtype or device), the problem on the support, the core.
    const frontend::Support support =
        frontend::find_support(a_host.const_data_ptr<double>(), b_host.const_data_ptr<double>(), p);
    const double nm = static_cast<double>(p.n) * static_cast<double>(p.m);
    const int ns = static_cast<int>(support.rows.size()), ms = static_cast<int>(support.cols.size());
    double bytes = conversion_bytes(M_in, options) + 8.0 * nm + 16.0 * static_cast<double>(p.total());
    if (src_options.dtype() != at::kDouble || src_options.device() != options.device()) bytes += 8.0 * nm;
    if (!support.whole(p) && ns > 0 && ms > 0) bytes += 16.0 * static_cast<double>(ns) * static_cast<double>(ms);
    const double core = ns > 0 && ms > 0 ? static_cast<double>(core_bytes(solver_options, ns, ms)) : 0.0;
    const bool on_host = options.device().is_cpu();
    frontend::check_memory(frontend::problem_call(name, p), on_host ? bytes : 0.0, on_host ? core : bytes + core);

    in.M = to_working(M_in, options);
    const double largest = check_numbers(in, reg, a_host, b_host, p);
    // Costs far from zero against reg may need a shifted copy of M in the
    // core: checked again with it, for what is left to allocate.
    const double shift = static_cast<double>(sinkhorn_cost_shift_bytes(ns, ms, largest, reg, true));
    if (shift > 0.0) {
        const double rest = bytes - conversion_bytes(M_in, options);
        frontend::check_memory(frontend::problem_call(name, p), on_host ? rest : 0.0,
                               on_host ? core + shift : rest + core + shift);
    }

    Solution s;
    {
        const frontend::InterruptScope interrupt;
        s = solve_on_support(
            in, support, p, options, scope,
            [&](const double* M, const double* a, const double* b, double* P, int n, int m, int* niter,
                const double* x0, double* dual) { core_entry(solver_options, M, a, b, P, n, m, niter, x0, dual); });
        interrupt.raise_if_interrupted();
    }
    // The last guard: a non-finite plan entry, or a non-finite potential
    // where the weight is positive, is an overflow, not a solution.
    const at::Tensor weights = at::cat({in.a, in.b});
    const bool finite =
        at::isfinite(s.plan).all().item<bool>() && at::isfinite(s.dual).logical_or_(weights.eq(0.0)).all().item<bool>();
    if (!finite) frontend::reject_non_finite_result();

    frontend::Outcome outcome{info != nullptr ? info->reason : *reason, info, 0.0, false};
    outcome.marginal_error = (s.plan.sum(1) - in.a).norm().item<double>() + (s.plan.sum(0) - in.b).norm().item<double>();
    outcome.denied =
        frontend::marginals_deny(outcome, tol, a_host.const_data_ptr<double>(), b_host.const_data_ptr<double>(), p);
    // Results in M's floating dtype; from integer or boolean costs, float64
    // (such dtypes cannot hold a plan).
    const at::TensorOptions result_options =
        at::isFloatingType(src_options.dtype().toScalarType()) ? src_options : src_options.dtype(at::kDouble);
    py::dict out =
        frontend::result_dict(s.niter, py::cast(s.plan.to(result_options)), py::cast(s.dual.to(result_options)));
    if (verbose > 0) frontend::print_report(name, p, reg, tol, max_iter, s.niter, outcome);
    frontend::warn_about_outcome(name, outcome, tol);
    return out;
}

}  // namespace

py::dict torch_sinkhorn_bcd(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::Reg reg,
                            frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs) {
    struct NoOptions {};
    StopReason reason = StopReason::kMaxIter;
    return solve(
        "torch_sinkhorn_bcd", M, a, b, reg, tol, max_iter, verbose, kwargs, [](const Problem&) { return NoOptions{}; },
        [](NoOptions, int n, int m) { return sinkhorn_bcd_device_bytes(n, m, true, true); },
        [&](NoOptions, const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* niter,
            const double* x0, double* dual) {
            cuda_sinkhorn_bcd(Mc, ac, bc, P, reg, max_iter, tol, n, m, niter, x0, dual, true, true, &reason);
        },
        &reason);
}

py::dict torch_sinkhorn_splr(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, frontend::Reg reg,
                             frontend::Tol tol, frontend::MaxIter max_iter, int verbose, const py::kwargs& kwargs) {
    SplrRunInfo info;
    return solve(
        "torch_sinkhorn_splr", M, a, b, reg, tol, max_iter, verbose, kwargs,
        [&](const Problem& p) { return frontend::read_splr_options(kwargs, p); },
        [](const frontend::SplrOptions& o, int n, int m) { return sinkhorn_splr_device_bytes(n, m, o.density, true); },
        [&](const frontend::SplrOptions& o, const double* Mc, const double* ac, const double* bc, double* P, int n,
            int m, int* niter, const double* x0, double* dual) {
            cuda_sinkhorn_splr(Mc, ac, bc, P, reg, max_iter, tol, n, m, niter, o.density, o.shift,
                               o.sparsity_pattern_cycle, o.candidate_sinkhorn_iter, verbose, x0, dual, true, true,
                               &info);
        },
        nullptr, &info);
}

namespace {

// A weight argument of check_inputs: None (uniform weights, made here), a
// tensor, or anything else, read as velmora.solve reads it
// (torch.as_tensor of its float64 NumPy reading).
at::Tensor weights_of(const py::object& w, int64_t length) {
    if (w.is_none()) return at::full({length}, 1.0 / static_cast<double>(length), at::kDouble);
    const py::module_ torch = py::module_::import("torch");
    if (py::isinstance(w, torch.attr("Tensor"))) return w.cast<at::Tensor>();
    const py::module_ numpy = py::module_::import("numpy");
    const py::object values = numpy.attr("asarray")(w, numpy.attr("float64"));
    return torch.attr("as_tensor")(values).cast<at::Tensor>();
}

}  // namespace

void check_inputs(const at::Tensor& M_in, const py::object& a_in, const py::object& b_in, frontend::Reg reg,
                  frontend::Tol tol, frontend::MaxIter, bool costs) {
    const c10::NoGradGuard no_grad;
    frontend::check_tol(tol);
    require_real(M_in, "M");
    const int64_t rows = M_in.dim() == 2 ? M_in.size(0) : 0, cols = M_in.dim() == 2 ? M_in.size(1) : 0;
    const at::Tensor a_given = weights_of(a_in, rows), b_given = weights_of(b_in, cols);
    require_real(a_given, "a");
    require_real(b_given, "b");
    const Problem p = frontend::check_shapes(shapes_of(M_in, a_given, b_given), "tensor");

    const at::TensorOptions options = at::TensorOptions().dtype(at::kDouble).device(working_device(M_in));
    const DeviceScope scope(options.device());
    Inputs in{{}, to_working(a_given, options), to_working(b_given, options), {}};
    const at::Tensor a_host = in.a.cpu(), b_host = in.b.cpu();
    // What the check converts, and the plan any solve of the problem needs.
    const double bytes = (costs ? conversion_bytes(M_in, options) : 0.0) +
                         8.0 * static_cast<double>(p.n) * static_cast<double>(p.m);
    const bool on_host = options.device().is_cpu();
    frontend::check_memory(frontend::problem_call("solve", p), on_host ? bytes : 0.0, on_host ? 0.0 : bytes);
    if (costs) in.M = to_working(M_in, options);
    const double* a = a_host.const_data_ptr<double>();
    const double* b = b_host.const_data_ptr<double>();
    frontend::check_reg_and_weights(reg, a, b, p);
    frontend::check_potential_scale(reg, a, b, p);
    if (costs) frontend::check_cost_scale(check_costs(in.M, in.a, in.b, a_host, b_host, p), reg);
}

// ------------------------------------------------------------ Problem

TorchProblem::TorchProblem(const at::Tensor& M_in, const at::Tensor& a_in, const at::Tensor& b_in,
                           frontend::Reg reg, const py::object& unbalanced)
    : reg_(reg), marginals_(frontend::read_marginals(unbalanced)) {
    const char* name = "Problem";
    const c10::NoGradGuard no_grad;
    require_real(M_in, "M");
    require_real(a_in, "a");
    require_real(b_in, "b");
    p_ = frontend::check_shapes(shapes_of(M_in, a_in, b_in), "tensor");
    p_.balanced = marginals_.balanced();
    const at::TensorOptions src_options = M_in.options();
    options_ = at::TensorOptions().dtype(at::kDouble).device(working_device(M_in));
    result_options_ =
        at::isFloatingType(src_options.dtype().toScalarType()) ? src_options : src_options.dtype(at::kDouble);
    const DeviceScope scope(options_.device());
    Inputs in{{}, to_working(a_in, options_), to_working(b_in, options_), {}};
    a_host_ = in.a.cpu();
    b_host_ = in.b.cpu();
    support_ = frontend::find_support(a_host_.const_data_ptr<double>(), b_host_.const_data_ptr<double>(), p_);
    const double nm = static_cast<double>(p_.n) * static_cast<double>(p_.m);
    const int ns = static_cast<int>(support_.rows.size()), ms = static_cast<int>(support_.cols.size());
    double bytes = conversion_bytes(M_in, options_) + 16.0 * static_cast<double>(p_.total());
    if (!support_.whole(p_) && ns > 0 && ms > 0) bytes += 8.0 * static_cast<double>(ns) * static_cast<double>(ms);
    const double core =
        ns > 0 && ms > 0 ? static_cast<double>(velmora::TransportProblem::device_bytes(ns, ms, true, !p_.balanced)) : 0.0;
    const bool on_host = options_.device().is_cpu();
    frontend::check_memory(frontend::problem_call(name, p_), on_host ? bytes : 0.0, on_host ? core : bytes + core);
    in.M = to_working(M_in, options_);
    const double largest = check_numbers(in, reg, a_host_, b_host_, p_);
    const double shift = static_cast<double>(sinkhorn_cost_shift_bytes(ns, ms, largest, reg, true));
    if (shift > 0.0) {
        const double rest = bytes - conversion_bytes(M_in, options_);
        frontend::check_memory(frontend::problem_call(name, p_), on_host ? rest : 0.0,
                               on_host ? core + shift : rest + core + shift);
    }
    M_ = in.M;
    a_ = in.a;
    b_ = in.b;
    s_ = frontend::Problem{ns, ms, p_.balanced};
    if (support_.whole(p_)) {
        Ms_ = M_;
        as_host_ = a_host_;
        bs_host_ = b_host_;
    } else {
        const at::TensorOptions index_options = at::TensorOptions(at::kLong).device(options_.device());
        rows_ = at::tensor(at::IntArrayRef(support_.rows), at::kLong).to(index_options);
        cols_ = at::tensor(at::IntArrayRef(support_.cols), at::kLong).to(index_options);
        Ms_ = M_.index_select(0, rows_).index_select(1, cols_).contiguous();
        as_host_ = a_host_.index_select(0, rows_.cpu()).contiguous();
        bs_host_ = b_host_.index_select(0, cols_.cpu()).contiguous();
    }
    const double *Mp = Ms_.const_data_ptr<double>(), *ap = as_host_.const_data_ptr<double>(),
                 *bp = bs_host_.const_data_ptr<double>();
    frontend::run_released([&] {
        scope.wait_for_pytorch_stream();
        core_ = std::make_unique<velmora::TransportProblem>(velmora::DenseCosts{Mp, true, largest}, ap, bp, reg, ns, ms,
                                                            marginals_);
    });
}

void TorchProblem::run_bcd(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol) {
    frontend::check_tol(tol);
    const double full = frontend::read_full_tol(full_tol);
    const auto lock = frontend::hold(busy_);
    const DeviceScope scope(options_.device());
    const frontend::InterruptScope interrupt;
    frontend::run_released([&] { core_->run_bcd(max_iter, tol, full); });
    interrupt.raise_if_interrupted();
}

void TorchProblem::run_splr(frontend::MaxIter max_iter, frontend::Tol tol, const py::object& full_tol,
                            const py::kwargs& kwargs) {
    frontend::check_tol(tol);
    const double full = frontend::read_full_tol(full_tol);
    const SplrRunOptions options = frontend::read_run_options(kwargs, p_);
    const auto lock = frontend::hold(busy_);
    {
        const DeviceScope scope(options_.device());
        const frontend::InterruptScope interrupt;
        frontend::run_released([&] { core_->run_splr(max_iter, tol, options, full); });
        interrupt.raise_if_interrupted();
    }
    frontend::warn_after_run("Problem.run_splr", core_->info(), true, tol);
}

void TorchProblem::set_dual(const at::Tensor& x_in) {
    const auto lock = frontend::hold(busy_);
    const c10::NoGradGuard no_grad;
    if (x_in.dim() != 1 || x_in.size(0) != static_cast<int64_t>(p_.total()))
        throw std::runtime_error("x must be a 1D tensor of length n + m");
    require_real(x_in, "x");
    const DeviceScope scope(options_.device());
    const at::Tensor x = to_working(x_in, options_);
    const at::Tensor x_host = x.cpu();
    frontend::check_x0_on_support(x_host.const_data_ptr<double>(), a_host_.const_data_ptr<double>(),
                                  b_host_.const_data_ptr<double>(), reg_, p_);
    at::Tensor on_support = x;
    if (!support_.whole(p_))
        on_support = at::cat({x.slice(0, 0, p_.n).index_select(0, rows_), x.slice(0, p_.n).index_select(0, cols_)})
                         .contiguous();
    scope.wait_for_pytorch_stream();
    core_->set_dual(on_support.const_data_ptr<double>(), true);
}

at::Tensor TorchProblem::dual_working() const {
    const DeviceScope scope(options_.device());
    at::Tensor sub = at::empty({static_cast<int64_t>(s_.total())}, options_);
    core_->dual(sub.mutable_data_ptr<double>(), true);
    scope.hand_over_to_pytorch_stream();
    if (support_.whole(p_)) return sub;
    at::Tensor full = at::full({static_cast<int64_t>(p_.total())}, -std::numeric_limits<double>::infinity(), options_);
    full.index_put_({rows_}, sub.slice(0, 0, s_.n));
    full.index_put_({cols_.add(p_.n)}, sub.slice(0, s_.n));
    return full;
}

at::Tensor TorchProblem::dual() const {
    const auto lock = frontend::hold(busy_);
    const c10::NoGradGuard no_grad;
    return dual_working().to(result_options_);
}

// The solvers' last guard: an overflow is not a plan. Then the plan in the
// result's dtype and device.
at::Tensor TorchProblem::checked_result(const at::Tensor& plan) const {
    const at::Tensor d = dual_working();
    const at::Tensor weights = at::cat({a_, b_});
    const bool finite =
        at::isfinite(plan).all().item<bool>() && at::isfinite(d).logical_or_(weights.eq(0.0)).all().item<bool>();
    if (!finite) frontend::reject_non_finite_result();
    return plan.to(result_options_);
}

at::Tensor TorchProblem::plan() {
    const auto lock = frontend::hold(busy_);
    const c10::NoGradGuard no_grad;
    const DeviceScope scope(options_.device());
    const double* formed = core_->plan();
    at::Tensor sub = at::empty({s_.n, s_.m}, options_);
    CUDA_CHECK(cudaMemcpy(sub.mutable_data_ptr<double>(), formed,
                          static_cast<size_t>(s_.n) * static_cast<size_t>(s_.m) * sizeof(double),
                          cudaMemcpyDeviceToDevice));
    // A copy between device buffers returns before it has run.
    CUDA_CHECK(cudaDeviceSynchronize());
    at::Tensor plan = sub;
    if (!support_.whole(p_)) {
        plan = at::zeros({p_.n, p_.m}, options_);
        plan.index_put_({rows_.unsqueeze(1), cols_}, sub);
    }
    return checked_result(plan);
}

at::Tensor TorchProblem::take_plan() {
    const auto lock = frontend::hold(busy_);
    // The core's buffer becomes the tensor's (on the working device, where
    // the core allocated it) when the plan needs no zero rows or columns.
    if (!support_.whole(p_)) return plan();
    const c10::NoGradGuard no_grad;
    const DeviceScope scope(options_.device());
    auto* owned = new velmora::DeviceArray<double>(core_->take_plan());
    const at::Tensor plan = at::from_blob(
        owned->get(), {p_.n, p_.m}, [owned](void*) { delete owned; }, options_);
    return checked_result(plan);
}

py::dict TorchProblem::info() {
    const auto lock = frontend::hold(busy_);
    const DeviceScope scope(options_.device());
    return frontend::problem_info(core_->info(), core_->full_error());
}

}  // namespace velmora::torch_frontend
