// velmora._gpu_numpy.numpy.OnlineProblem: a problem whose costs are computed
// from two point clouds in every pass, never stored. The NumPy arrays are
// checked for shape here (velmora.solve_sample checks their numbers and
// drops zero weights first); the core copies the points and weights.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/problem.h"
#include "sinkhorn_splr.h"
#include "platform/check.h"
#include "python/frontend_common.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The methods check their arguments before they take busy_, and use core_ under that lock, so one
// call at a time reaches the core. The lambdas given to run_released work on raw pointers and
// plain values, not on Python objects; keep it that way when adding one. pybind11 turns
// std::invalid_argument into ValueError and std::out_of_range into IndexError.
class OnlineProblem {
public:
    OnlineProblem(const Array& X, const Array& Y, const Array& a, const Array& b, double reg,
                  const std::string& metric, double scale, const py::object& unbalanced)
        : marginals_(velmora::frontend::read_marginals(unbalanced)) {
        // The dimension tests stand first in the condition, so shape(1) is not read from a 1-D
        // array.
        if (X.ndim() != 2 || Y.ndim() != 2 || X.shape(1) != Y.shape(1))
            throw std::invalid_argument("X and Y must be 2D arrays with the same number of columns");
        if (X.shape(0) < 1 || Y.shape(0) < 1 || X.shape(1) < 1)
            throw std::invalid_argument("X and Y need at least one point and one coordinate");
        // The sum is bounded because n + m is the length of the dual: with n = m = 1.5e9 each
        // count fits an int, but the sum 3e9 does not. The casts to int below rely on this test.
        if (X.shape(0) + Y.shape(0) > INT32_MAX || X.shape(1) > INT32_MAX)
            throw std::invalid_argument("too many points or coordinates: n + m and d must be below 2^31");
        n_ = static_cast<int>(X.shape(0));
        m_ = static_cast<int>(Y.shape(0));
        d_ = static_cast<int>(X.shape(1));
        if (a.ndim() != 1 || a.shape(0) != n_ || b.ndim() != 1 || b.shape(0) != m_)
            throw std::invalid_argument("a and b must be 1D arrays of lengths n and m");
        // Written as !(w > 0) so that NaN, for which the comparison is false, is refused together
        // with zero and negative weights; isfinite then catches +inf. The flat index is valid
        // because Array asks for C-contiguous storage.
        for (const Array* w : {&a, &b})
            for (py::ssize_t i = 0; i < w->shape(0); ++i)
                if (!(w->data()[i] > 0.0) || !std::isfinite(w->data()[i]))
                    throw std::invalid_argument("the weights must be positive and finite");
        if (!(reg > 0.0) || !std::isfinite(reg)) throw std::invalid_argument("reg must be positive and finite");
        if (!(scale > 0.0) || !std::isfinite(scale)) throw std::invalid_argument("scale must be positive and finite");
        int kind = 0;
        if (metric == "sqeuclidean")
            kind = velmora::kSqEuclidean;
        else if (metric == "euclidean")
            kind = velmora::kEuclidean;
        else
            throw std::invalid_argument("metric must be 'sqeuclidean' or 'euclidean'");
        // Comes before the core is built, so a problem that is too large fails before the core
        // allocates. The host part counts 2 (n + m) d doubles: 1000 x 1000 points in 3-D give 2 *
        // 2000 * 3 * 8 = 96000 bytes. The arithmetic is in double, so it cannot overflow an int.
        velmora::frontend::check_memory(
            "OnlineProblem(" + std::to_string(n_) + " x " + std::to_string(m_) + " points in " + std::to_string(d_) +
                "-D)",
            2.0 * (static_cast<double>(n_) + m_) * d_ * sizeof(double),
            static_cast<double>(velmora::TransportProblem::online_device_bytes(n_, m_, d_, !marginals_.balanced())));
        reg_ = reg;
        // Borrows the arrays' pointers, which the arguments keep alive until the constructor
        // returns; this object does not store them.
        const velmora::PointCloudCosts costs{X.data(), Y.data(), d_, kind, scale};
        const double* wa = a.data();
        const double* wb = b.data();
        velmora::frontend::run_released([&] {
            core_ = std::make_unique<velmora::TransportProblem>(costs, wa, wb, reg, n_, m_, marginals_);
        });
    }

    // Continues from the dual the core holds, whether a run or set_dual left it there. max_iter =
    // 0 is accepted.
    void run_bcd(int max_iter, double tol, const py::object& full_tol) {
        if (max_iter < 0) throw std::invalid_argument("max_iter must be >= 0");
        velmora::frontend::check_tol(tol);
        const double full = velmora::frontend::read_full_tol(full_tol);
        const auto lock = velmora::frontend::hold(busy_);
        // Declared after the lock and so destroyed before it is released. An interrupt becomes an
        // exception here, after the core call has returned, not inside it.
        const velmora::frontend::InterruptScope interrupt;
        velmora::frontend::run_released([&] { core_->run_bcd(max_iter, tol, full); });
        interrupt.raise_if_interrupted();
    }

    // SPLR from the current dual; the options as Problem.run_splr takes
    // them (stored_plan_trials is refused: there is no stored plan).
    void run_splr(int max_iter, double tol, const py::object& full_tol, const py::kwargs& kwargs) {
        if (max_iter < 0) throw std::invalid_argument("max_iter must be >= 0");
        velmora::frontend::check_tol(tol);
        const double full = velmora::frontend::read_full_tol(full_tol);
        // Refused here because read_run_options also serves the problems that do store a plan.
        if (kwargs.contains("stored_plan_trials"))
            throw py::type_error("run_splr() of an online problem takes no 'stored_plan_trials': it stores no plan");
        const velmora::frontend::Problem shape{n_, m_, marginals_.balanced()};
        const SplrRunOptions options = velmora::frontend::read_run_options(kwargs, shape);
        // A second memory check, since what SPLR needs depends on density_max, which the
        // constructor could not know. Nothing is counted for the host.
        velmora::frontend::check_memory(
            "OnlineProblem.run_splr(" + std::to_string(n_) + " x " + std::to_string(m_) + " points)", 0.0,
            static_cast<double>(splr_online_device_bytes(n_, m_, options.density_max, !marginals_.balanced())));
        const auto lock = velmora::frontend::hold(busy_);
        {
            // The block closes the interrupt scope before the warning step. After an interrupt the
            // exception leaves from here, and no warning follows.
            const velmora::frontend::InterruptScope interrupt;
            velmora::frontend::run_released([&] { core_->run_splr(max_iter, tol, options, full); });
            interrupt.raise_if_interrupted();
        }
        // Still under the lock, so info() describes this run and not one started by another
        // thread.
        velmora::frontend::warn_after_run("OnlineProblem.run_splr", core_->info(), true, tol);
    }

    void set_dual(const Array& x) {
        if (x.ndim() != 1 || x.shape(0) != static_cast<py::ssize_t>(n_) + m_)
            throw std::invalid_argument("x must be a 1D array of length n + m");
        // One NaN or infinite entry refuses the whole vector before the core sees it, so the
        // current dual stays as it was.
        for (py::ssize_t i = 0; i < x.shape(0); ++i)
            if (!std::isfinite(x.data()[i])) throw std::invalid_argument("x must be finite");
        const auto lock = velmora::frontend::hold(busy_);
        core_->set_dual(x.data(), false);
    }

    // Each access fills a new array: writing into it does not change the problem, which takes a
    // new dual through set_dual.
    py::array_t<double> dual() const {
        const auto lock = velmora::frontend::hold(busy_);
        py::array_t<double> out(static_cast<py::ssize_t>(n_) + m_);
        core_->dual(out.mutable_data(), false);
        return out;
    }

    py::array_t<double> block(int i0, int i1, int j0, int j1) {
        // Ranges are half open and may be empty: [2, 5) x [0, 4) gives a 3 x 4 array of 12 cells,
        // [2, 2) x [0, 4) a 0 x 4 one.
        if (i0 < 0 || j0 < 0 || i1 < i0 || j1 < j0 || i1 > n_ || j1 > m_)
            throw std::out_of_range("the block must lie within the plan");
        py::array_t<double> out({static_cast<py::ssize_t>(i1 - i0), static_cast<py::ssize_t>(j1 - j0)});
        const auto lock = velmora::frontend::hold(busy_);
        // Multiplied as size_t: a block of 50000 x 50000 has 2.5e9 cells, more than an int holds.
        const size_t cells = static_cast<size_t>(i1 - i0) * static_cast<size_t>(j1 - j0);
        if (cells == 0) return out;
        double* o = out.mutable_data();
        velmora::frontend::run_released([&] {
            // Where the core can write through a host pointer it fills the result in place.
            // Elsewhere it fills a device buffer of the same size, which must live until the copy
            // back is done.
            if (velmora::kHostPointersAreDevicePointers) {
                core_->plan_block(i0, i1, j0, j1, o);
            } else {
                const velmora::DeviceArray<double> buffer(cells);
                core_->plan_block(i0, i1, j0, j1, buffer.get());
                CUDA_CHECK(cudaMemcpy(o, buffer.get(), cells * sizeof(double), cudaMemcpyDeviceToHost));
            }
        });
        return out;
    }

    // P V (transpose: P^T V) for V of shape (m,) or (m, k) ((n,) or (n, k)).
    py::array_t<double> apply(const Array& V, bool transpose) {
        // With n = 3 and m = 5, P V takes 5 rows and gives 3, and the transpose takes 3 and gives
        // 5.
        const int rows_in = transpose ? n_ : m_, rows_out = transpose ? m_ : n_;
        if ((V.ndim() != 1 && V.ndim() != 2) || V.shape(0) != rows_in)
            throw std::invalid_argument(std::string("the operand must have ") + std::to_string(rows_in) +
                                        " rows (" + (transpose ? "n" : "m") + ")");
        if (V.ndim() == 2 && V.shape(1) > INT32_MAX) throw std::invalid_argument("too many columns");
        // A 1-D operand is one column to the core, but the result keeps the operand's number of
        // dimensions: (m,) gives (n,), while (m, 1) gives (n, 1).
        const int k = V.ndim() == 2 ? static_cast<int>(V.shape(1)) : 1;
        py::array_t<double> out = V.ndim() == 2 ? py::array_t<double>({static_cast<py::ssize_t>(rows_out),
                                                                       static_cast<py::ssize_t>(k)})
                                                : py::array_t<double>(static_cast<py::ssize_t>(rows_out));
        if (k == 0) return out;
        const auto lock = velmora::frontend::hold(busy_);
        double* o = out.mutable_data();
        const double* v = V.data();
        velmora::frontend::run_released([&] {
            if (velmora::kHostPointersAreDevicePointers) {
                core_->plan_apply(transpose, v, k, o);
            } else {
                // The cast comes first, so rows times k is computed in size_t. Operand and result
                // are stored row by row without gaps, so one plain copy moves a whole matrix.
                const size_t in_cells = static_cast<size_t>(rows_in) * k, out_cells = static_cast<size_t>(rows_out) * k;
                const velmora::DeviceArray<double> din(in_cells), dout(out_cells);
                CUDA_CHECK(cudaMemcpy(din.get(), v, in_cells * sizeof(double), cudaMemcpyHostToDevice));
                core_->plan_apply(transpose, din.get(), k, dout.get());
                CUDA_CHECK(cudaMemcpy(o, dout.get(), out_cells * sizeof(double), cudaMemcpyDeviceToHost));
            }
        });
        return out;
    }

    double plan_cost() {
        const auto lock = velmora::frontend::hold(busy_);
        double value = 0.0;
        velmora::frontend::run_released([&] { value = core_->plan_cost(); });
        return value;
    }

    double full_error() {
        // Measured at the current dual, so the value follows a set_dual even when no run came
        // after it.
        const auto lock = velmora::frontend::hold(busy_);
        double value = 0.0;
        velmora::frontend::run_released([&] { value = core_->full_error(); });
        return value;
    }

    py::dict info() {
        const auto lock = velmora::frontend::hold(busy_);
        // Counts and error are read under one hold of the lock, so they belong to the same
        // iterate.
        return velmora::frontend::problem_info(core_->info(), core_->full_error());
    }

    // These three read members that are set in the constructor and not changed afterwards, so they
    // take no lock and need not wait for a run.
    py::tuple shape() const { return py::make_tuple(n_, m_); }
    py::object unbalanced() const { return velmora::frontend::marginals_object(marginals_); }
    int dimension() const { return d_; }

private:
    velmora::Marginals marginals_;
    int n_ = 0, m_ = 0, d_ = 0;
    double reg_ = 0.0;
    // Built as the last step of the constructor, so an object that exists has passed the checks
    // and has a core.
    std::unique_ptr<velmora::TransportProblem> core_;
    // Mutable so that dual(), a const method, can lock it.
    mutable std::recursive_mutex busy_;
};

}  // namespace

void register_online_problem(py::module_& numpy) {
    numpy.def(
        "_check_memory",
        [](const std::string& call, double host_bytes) { velmora::frontend::check_memory(call, host_bytes, 0.0); },
        "MemoryError, before any allocation, when host_bytes do not fit in what the process can still get.",
        py::arg("call"), py::arg("host_bytes"));
    // The options of run_splr arrive in its trailing py::kwargs and so have no py::arg here.
    // py::kw_only makes unbalanced a keyword argument.
    py::class_<OnlineProblem>(numpy, "OnlineProblem",
                              "A transport problem between two point clouds whose costs are computed in every pass "
                              "(never stored): BCD and SPLR runs from the current dual, the plan in blocks and products.")
        .def(py::init<const Array&, const Array&, const Array&, const Array&, double, const std::string&, double,
                      const py::object&>(),
             py::arg("X"), py::arg("Y"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("metric"),
             py::arg("scale") = 1.0, py::kw_only(), py::arg("unbalanced") = py::none())
        .def("run_bcd", &OnlineProblem::run_bcd, "Up to max_iter Sinkhorn iterations from the current dual.",
             py::arg("max_iter"), py::arg("tol") = 1e-6, py::arg("full_tol") = py::none())
        .def("run_splr", &OnlineProblem::run_splr,
             "Up to max_iter SPLR iterations from the current dual (options: density, shift, "
             "sparsity_pattern_cycle, candidate_sinkhorn_iter).",
             py::arg("max_iter"), py::arg("tol") = 1e-6, py::arg("full_tol") = py::none())
        .def("set_dual", &OnlineProblem::set_dual, "Sets the dual (alpha, beta), n + m finite entries.", py::arg("x"))
        .def_property_readonly("dual", &OnlineProblem::dual, "The current dual (alpha, beta).")
        .def("block", &OnlineProblem::block, "Rows [i0, i1) x columns [j0, j1) of the plan.", py::arg("i0"),
             py::arg("i1"), py::arg("j0"), py::arg("j1"))
        .def("apply", &OnlineProblem::apply, "P V, or P^T V with transpose=True.", py::arg("V"),
             py::arg("transpose") = false)
        .def("plan_cost", &OnlineProblem::plan_cost, "<P, C> at the current dual.")
        .def("full_error", &OnlineProblem::full_error, "||P 1 - a||_2 + ||P^T 1 - b||_2 at the current dual.")
        .def_property_readonly("info", &OnlineProblem::info, "The runs' counts and how the last one ended.")
        .def_property_readonly("shape", &OnlineProblem::shape, "(n, m).")
        .def_property_readonly("dimension", &OnlineProblem::dimension, "d, the points' coordinates.")
        .def_property_readonly("unbalanced", &OnlineProblem::unbalanced,
                               "(lambda_a, lambda_b), or None when the plan is held to a and b exactly.");
}
