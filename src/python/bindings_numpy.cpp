// The _gpu_numpy extension module: solver functions on NumPy arrays and the
// test entries that run internal pipelines on their own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "python/frontend_common.h"
#include "python/problem_methods.h"
#include "python/solvers_numpy.h"

namespace py = pybind11;

// Defined next to their entries (test_entry_*.cpp).
void register_test_T_computation_sparsify(py::module_& tests);
void register_test_sparse_cholesky_solve(py::module_& tests);
void register_exact_transport(py::module_& numpy);  // exact_numpy.cpp
void register_online_problem(py::module_& numpy);   // online_numpy.cpp

PYBIND11_MODULE(_gpu_numpy, m) {
    m.doc() = "CUDA-accelerated Regularized Optimal Transport (Velmora-CUDA)";
    namespace frontend = velmora::frontend;
#if defined(VELMORA_TARGET_CUDA)
    // Neither query needs a GPU. A driver too old for the runtime fails here,
    // with both versions, rather than at the first solve.
    int driver = 0, runtime = 0;
    (void)cudaDriverGetVersion(&driver);
    (void)cudaRuntimeGetVersion(&runtime);
    (void)cudaGetLastError();
    const frontend::DriverVerdict verdict = frontend::driver_verdict(driver, runtime);
    if (verdict.kind == frontend::DriverVerdict::kTooOld) throw py::import_error("velmora: " + verdict.message);
    if (verdict.kind == frontend::DriverVerdict::kOlderMinor &&
        PyErr_WarnEx(PyExc_RuntimeWarning, ("velmora: " + verdict.message).c_str(), 1) != 0)
        throw py::error_already_set();
    m.attr("cuda_driver_version") = driver;
    m.attr("cuda_runtime_version") = runtime;
#endif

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
              "costs=False leaves out the pass over M (a Problem made from M unconverted makes it). Returns None.",
              py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-6,
              py::arg("max_iter").noconvert() = 1000, py::arg("costs") = true);

    numpy.def("_plan_summary", &velmora::numpy_frontend::plan_summary,
              "(P 1, P^T 1, <P, M>) of a plan P and costs M (float64, C-contiguous, the same shape), in one pass; "
              "entries with P = 0 add nothing to <P, M> (forbidden pairs, M = +inf, count as 0).",
              py::arg("plan").noconvert(), py::arg("M").noconvert());
    register_exact_transport(numpy);
    register_online_problem(numpy);

    using Problem = velmora::numpy_frontend::NumpyProblem;
    using namespace velmora::frontend;
    py::class_<Problem> problem(numpy, "Problem", kProblemDoc);
    problem.def(py::init<const py::object&, const py::object&, const py::object&, velmora::frontend::Reg,
                         const py::object&>(),
                py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::kw_only(),
                py::arg("unbalanced") = py::none());
    bind_problem_methods<Problem>(problem);

    py::module_ tests = m.def_submodule("tests", "Test functions.");
    // The import's verdict on a driver and runtime version: (kind, message).
    tests.def(
        "driver_verdict",
        [](int driver, int runtime) {
            const frontend::DriverVerdict v = frontend::driver_verdict(driver, runtime);
            static const char* const kinds[] = {"ok", "no_driver", "older_minor", "too_old"};
            return py::make_tuple(kinds[v.kind], v.message);
        },
        py::arg("driver"), py::arg("runtime"));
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
    // Fault injection (None where the target has none): the allocation after
    // `after` more successful ones fails as out of memory (negative: none);
    // launches of the named kernels fail (emulated only; sticky: as a kernel
    // that lost the context). Each returns the previous setting.
    tests.def(
        "fail_allocation_after",
        [](long long after) -> py::object {
            long long previous = -1;
            if (!velmora::fail_allocation_after(after, &previous)) return py::none();
            return py::int_(previous);
        },
        py::arg("after"));
    tests.def(
        "fail_launches",
        [](std::vector<std::string> kernels, bool sticky) -> py::object {
            std::vector<std::string> previous;
            if (!velmora::fail_launches(std::move(kernels), sticky, &previous)) return py::none();
            return py::cast(previous);
        },
        py::arg("kernels"), py::arg("sticky") = false);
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
    // Host waits through the runtime layer by kind (None on the cuda target).
    tests.def("wait_counts", []() -> py::object {
        velmora::HostWaitCounts c;
        if (!velmora::wait_counts(&c)) return py::none();
        py::dict d;
        d["stream_syncs"] = c.stream_syncs;
        d["event_syncs"] = c.event_syncs;
        d["device_syncs"] = c.device_syncs;
        d["blocking_copies"] = c.blocking_copies;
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
