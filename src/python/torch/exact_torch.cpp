// velmora._gpu_torch.torch.exact_transport: the host core's exact solver
// (core/exact_transport.h) on tensors: they are copied to host float64, and
// the results go back to M's device in float64.
#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "core/exact_transport.h"
#include "python/exact_result.h"

namespace {

// Solves on the CPU whatever device the inputs are on: each tensor is detached and brought to
// dense float64, the solver writes into fresh host tensors, and these are moved to M's device. An
// input that is already contiguous float64 on the CPU is read in place, since these calls copy
// only when needed. Pending negations are resolved because the solver reads raw memory.
at::Tensor host_double(const at::Tensor& t) {
    return t.detach().to(at::kCPU, at::kDouble).contiguous().resolve_conj().resolve_neg();
}

py::dict exact_transport(const at::Tensor& M_in, const at::Tensor& a_in, const at::Tensor& b_in) {
    // Checked before conversion, which would drop the imaginary parts.
    if (M_in.is_complex() || a_in.is_complex() || b_in.is_complex())
        throw py::type_error("exact_transport: M, a and b must be real");
    if (M_in.dim() != 2) throw py::value_error("exact_transport: M must be a 2D tensor (n x m)");
    const int64_t n = M_in.size(0), m = M_in.size(1);
    // The solver gets only pointers with n and m, so the lengths must be settled here.
    if (a_in.dim() != 1 || a_in.size(0) != n || b_in.dim() != 1 || b_in.size(0) != m)
        throw py::value_error("exact_transport: a and b must be 1D tensors of lengths n and m (M's shape)");
    const at::Tensor M = host_double(M_in), a = host_double(a_in), b = host_double(b_in);
    const auto options = at::TensorOptions().dtype(at::kDouble).device(at::kCPU);
    at::Tensor plan = at::empty({n, m}, options), u = at::empty({n}, options), v = at::empty({m}, options);
    velmora::ExactTransportResult r;
    {
        // Other Python threads can run during the solve; no Python object may be touched until
        // this scope ends.
        py::gil_scoped_release release;
        r = velmora::exact_transport(M.const_data_ptr<double>(), a.const_data_ptr<double>(),
                                     b.const_data_ptr<double>(), n, m, plan.mutable_data_ptr<double>(),
                                     u.mutable_data_ptr<double>(), v.mutable_data_ptr<double>());
    }
    const auto device = M_in.device();
    py::dict out;
    out["plan"] = plan.to(device);
    out["u"] = u.to(device);
    out["v"] = v.to(device);
    velmora::frontend::put_certificate(out, r);
    return out;
}

}  // namespace

void register_exact_transport(py::module_& torch) {
    torch.def("exact_transport", &exact_transport,
              "velmora._gpu_numpy.numpy.exact_transport on tensors: solved on the host in float64, the plan and "
              "potentials returned on M's device in float64.",
              py::arg("M"), py::arg("a"), py::arg("b"));
}
