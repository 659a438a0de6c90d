// The _gpu_numpy extension module: solver functions on NumPy arrays and the
// test entries that run internal pipelines on their own.
#include <pybind11/pybind11.h>

#include "platform/platform.h"
#include "python/problem_docs.h"
#include "python/solvers_numpy.h"

namespace py = pybind11;

// Defined next to their entries (test_entry_*.cpp).
void register_test_T_computation_sparsify(py::module_& tests);
void register_test_sparse_cholesky_solve(py::module_& tests);
void register_exact_transport(py::module_& numpy);  // exact_numpy.cpp

PYBIND11_MODULE(_gpu_numpy, m) {
    m.doc() = "CUDA-accelerated Regularized Optimal Transport (Velmora-CUDA)";

    py::module_ numpy = m.def_submodule("numpy", "Numpy interface.");
    numpy.def("sinkhorn_bcd", &velmora::numpy_frontend::sinkhorn_bcd,
              "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)", py::arg("M"), py::arg("a"),
              py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6, py::arg("max_iter").noconvert() = 1000,
              py::arg("verbose").noconvert() = 0);
    numpy.def("sinkhorn_splr", &velmora::numpy_frontend::sinkhorn_splr, "Sinkhorn SPLR algorithm (CUDA implementation)",
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6,
              py::arg("max_iter").noconvert() = 1000, py::arg("verbose").noconvert() = 0);
    numpy.def("_check_inputs", &velmora::numpy_frontend::check_inputs,
              "The checks the solvers make of M, a, b, reg, tol and max_iter, with their errors, before any copy of "
              "M; a or b None stands for uniform weights (the balance of the masses is left to the caller). "
              "Returns None.",
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6,
              py::arg("max_iter").noconvert() = 1000);

    register_exact_transport(numpy);

    using Problem = velmora::numpy_frontend::NumpyProblem;
    using namespace velmora::frontend;
    py::class_<Problem>(numpy, "Problem", kProblemDoc)
        .def(py::init<const py::object&, const py::object&, const py::object&, velmora::frontend::Reg>(), py::arg("M"),
             py::arg("a"), py::arg("b"), py::arg("reg"))
        .def("run_bcd", &Problem::run_bcd, kRunBcdDoc, py::arg("max_iter").noconvert(), py::arg("tol") = 1e-6,
             py::arg("full_tol") = py::none())
        .def("run_splr", &Problem::run_splr, kRunSplrDoc, py::arg("max_iter").noconvert(), py::arg("tol") = 1e-6,
             py::arg("full_tol") = py::none())
        .def("set_dual", &Problem::set_dual, kSetDualDoc, py::arg("x"))
        .def_property_readonly("dual", &Problem::dual, kDualDoc)
        .def("plan", &Problem::plan, kPlanDoc)
        .def_property_readonly("info", &Problem::info, kInfoDoc)
        .def_property_readonly("shape", [](const Problem& p) { return py::make_tuple(p.n(), p.m()); },
                               "(n, m), the shape of M.");

    py::module_ tests = m.def_submodule("tests", "Test functions.");
    register_test_T_computation_sparsify(tests);
    register_test_sparse_cholesky_solve(tests);
    // The runtime layer's allocation counts (None on the cuda target).
    tests.def("allocation_counts", []() -> py::object {
        velmora::AllocationCounts c;
        if (!velmora::allocation_counts(&c)) return py::none();
        py::dict d;
        d["device_allocs"] = c.device_allocs;
        d["device_frees"] = c.device_frees;
        d["device_live"] = c.device_live;
        d["pinned_allocs"] = c.pinned_allocs;
        d["pinned_frees"] = c.pinned_frees;
        d["pinned_live"] = c.pinned_live;
        return d;
    });
    // Bytes copied through the runtime layer by kind (None on the cuda target).
    tests.def("copy_counts", []() -> py::object {
        velmora::CopyCounts c;
        if (!velmora::copy_counts(&c)) return py::none();
        py::dict d;
        d["host_to_device"] = c.host_to_device;
        d["device_to_host"] = c.device_to_host;
        d["device_to_device"] = c.device_to_device;
        return d;
    });
    // The emulated target's memory-transaction model (None elsewhere):
    // switch it on or off (returns the previous setting), and read the
    // counts per kernel since the last reset (reset=True clears them).
    tests.def("traffic_model", [](bool on) -> py::object {
        bool previous = false;
        if (!velmora::traffic_model(on, &previous)) return py::none();
        return py::bool_(previous);
    });
    tests.def(
        "traffic_report",
        [](bool reset) -> py::object {
            std::vector<velmora::KernelTrafficCounts> rows;
            if (!velmora::traffic_report(&rows, reset)) return py::none();
            py::list out;
            for (const auto& k : rows) {
                py::dict d;
                d["kernel"] = k.kernel;
                d["launches"] = k.launches;
                d["requests"] = k.requests;
                d["sectors"] = k.sectors;
                d["bytes_used"] = k.bytes_used;
                out.append(d);
            }
            return out;
        },
        py::arg("reset") = false);
}
