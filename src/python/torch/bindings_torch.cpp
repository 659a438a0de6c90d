// The _gpu_torch extension module: the solvers on PyTorch tensors. Tensor
// arguments go through PyTorch's own pybind11 type caster, which accepts
// torch.Tensor objects only.
#include <torch/csrc/utils/pybind.h>

#include "platform/platform.h"
#include "python/problem_methods.h"
#include "python/torch/solvers_torch.h"
#include "python/torch/working_device.h"

void register_exact_transport(py::module_& torch);  // exact_torch.cpp

PYBIND11_MODULE(_gpu_torch, m) {
    // The tensor caster works on torch's Python types: torch must be
    // initialised before any call, whatever the caller imported first.
    py::module_::import("torch");
    velmora::torch_frontend::use_pytorch_allocator();

    m.doc() = "CUDA-accelerated Regularized Optimal Transport (Velmora-CUDA)";

    py::module_ torch = m.def_submodule("torch", "PyTorch interface.");
    torch.def("sinkhorn_bcd", &velmora::torch_frontend::torch_sinkhorn_bcd,
              "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with PyTorch interface)", py::arg("M"),
              py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6, py::arg("max_iter").noconvert() = 1000,
              py::arg("verbose").noconvert() = 0);
    torch.def("sinkhorn_splr", &velmora::torch_frontend::torch_sinkhorn_splr,
              "Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)", py::arg("M"), py::arg("a"),
              py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6, py::arg("max_iter").noconvert() = 1000,
              py::arg("verbose").noconvert() = 0);
    register_exact_transport(torch);
    using Problem = velmora::torch_frontend::TorchProblem;
    using namespace velmora::frontend;
    py::class_<Problem> problem(torch, "Problem", kProblemDoc);
    problem.def(py::init<const at::Tensor&, const at::Tensor&, const at::Tensor&, velmora::frontend::Reg,
                         const py::object&>(),
                py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::kw_only(),
                py::arg("unbalanced") = py::none());
    bind_problem_methods<Problem>(problem);
    // For tests: the bytes this module's runtime layer (its own copy of the
    // core) copied by kind (None on the cuda target).
    m.def("_copy_counts", []() -> py::object {
        velmora::CopyCounts c;
        if (!velmora::copy_counts(&c)) return py::none();
        py::dict d;
        d["host_to_device"] = c.host_to_device;
        d["device_to_host"] = c.device_to_host;
        d["device_to_device"] = c.device_to_device;
        return d;
    });
    torch.def("_check_inputs", &velmora::torch_frontend::check_inputs,
              "The checks the solvers make of M, a, b, reg, tol and max_iter, with their errors, before any copy of "
              "M; a or b None stands for uniform weights (the balance of the masses is left to the caller). "
              "costs=False leaves out the pass over M (a Problem made from M unconverted makes it). Returns None.",
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6,
              py::arg("max_iter").noconvert() = 1000, py::arg("costs") = true);
}
