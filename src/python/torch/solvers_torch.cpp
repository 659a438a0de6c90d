#include "python/torch/solvers_torch.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/utils/pybind.h>

#include <limits>
#include <stdexcept>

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
at::Tensor to_working(const at::Tensor& t, const at::TensorOptions& options) {
    return t.to(options, /*non_blocking=*/false, /*copy=*/false, at::MemoryFormat::Contiguous)
        .contiguous()
        .resolve_conj()
        .resolve_neg();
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
    return to_working(x0, options);
}

// The numbers, checked as the NumPy front-end checks them. The weights and
// x0 are read in host memory (a copy of n + m values off the CPU); the costs
// stay where they are.
void check_numbers(const Inputs& in, double reg, const at::Tensor& a_host, const at::Tensor& b_host,
                   const Problem& p) {
    const double* a = a_host.const_data_ptr<double>();
    const double* b = b_host.const_data_ptr<double>();
    frontend::check_reg_and_weights(reg, a, b, p);
    check_costs(in.M, in.a, in.b, a_host, b_host, p);
    if (in.x0.defined()) frontend::check_x0_on_support(in.x0.cpu().const_data_ptr<double>(), a, b, p);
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
    scope.wait_for_pytorch_stream();
    core(M.const_data_ptr<double>(), a.const_data_ptr<double>(), b.const_data_ptr<double>(),
         s.plan.mutable_data_ptr<double>(), n, m, &s.niter, x0.defined() ? x0.const_data_ptr<double>() : nullptr,
         s.dual.mutable_data_ptr<double>());
    return s;
}

// Zero weights: the problem is solved on the support (frontend::Support), by
// tensor indexing on the working device; the rows and columns of zero weight
// get zero plan entries and -inf potentials.
Solution solve_on_support(const Inputs& in, const at::Tensor& a_host, const at::Tensor& b_host, const Problem& p,
                          const at::TensorOptions& options, const DeviceScope& scope, const CoreCall& core) {
    const frontend::Support support =
        frontend::find_support(a_host.const_data_ptr<double>(), b_host.const_data_ptr<double>(), p);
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
template <typename ReadOptions, typename Core>
py::dict solve(const char* name, const at::Tensor& M_in, const at::Tensor& a_in, const at::Tensor& b_in, double reg,
               double tol, int max_iter, int verbose, const py::kwargs& kwargs, ReadOptions read_options,
               Core core_entry) {
    // Conversions here are not part of any graph the caller differentiates.
    const c10::NoGradGuard no_grad;
    const Problem p = frontend::check_shapes(shapes_of(M_in, a_in, b_in), "tensor");

    const at::TensorOptions src_options = M_in.options();
    const at::TensorOptions options = at::TensorOptions().dtype(at::kDouble).device(working_device(M_in));
    Inputs in{to_working(M_in, options), to_working(a_in, options), to_working(b_in, options), {}};
    const DeviceScope scope(options.device());

    in.x0 = read_x0(kwargs, p, options);
    const auto solver_options = read_options(p);
    const at::Tensor a_host = in.a.cpu(), b_host = in.b.cpu();
    check_numbers(in, reg, a_host, b_host, p);

    const Solution s = solve_on_support(
        in, a_host, b_host, p, options, scope,
        [&](const double* M, const double* a, const double* b, double* P, int n, int m, int* niter,
            const double* x0, double* dual) { core_entry(solver_options, M, a, b, P, n, m, niter, x0, dual); });

    py::dict out = frontend::result_dict(s.niter, py::cast(s.plan.to(src_options)), py::cast(s.dual.to(src_options)));
    if (verbose > 0) frontend::print_report(name, p, reg, tol, max_iter, s.niter);
    return out;
}

}  // namespace

py::dict torch_sinkhorn_bcd(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg, double tol,
                            int max_iter, int verbose, const py::kwargs& kwargs) {
    struct NoOptions {};
    return solve(
        "torch_sinkhorn_bcd", M, a, b, reg, tol, max_iter, verbose, kwargs, [](const Problem&) { return NoOptions{}; },
        [&](NoOptions, const double* Mc, const double* ac, const double* bc, double* P, int n, int m, int* niter,
            const double* x0, double* dual) {
            cuda_sinkhorn_bcd(Mc, ac, bc, P, reg, max_iter, tol, n, m, niter, x0, dual, true, true);
        });
}

py::dict torch_sinkhorn_splr(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg, double tol,
                             int max_iter, int verbose, const py::kwargs& kwargs) {
    return solve(
        "torch_sinkhorn_splr", M, a, b, reg, tol, max_iter, verbose, kwargs,
        [&](const Problem& p) { return frontend::read_splr_options(kwargs, p); },
        [&](const frontend::SplrOptions& o, const double* Mc, const double* ac, const double* bc, double* P, int n,
            int m, int* niter, const double* x0, double* dual) {
            cuda_sinkhorn_splr(Mc, ac, bc, P, reg, max_iter, tol, n, m, niter, o.density, o.shift,
                               o.sparsity_pattern_cycle, o.candidate_sinkhorn_iter, verbose, x0, dual, true, true);
        });
}

}  // namespace velmora::torch_frontend
