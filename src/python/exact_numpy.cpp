// velmora._gpu_numpy.numpy.exact_transport: exact optimal transport by the
// host core's network simplex (core/exact_transport.h), on every target.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "core/exact_transport.h"
#include "python/exact_result.h"
#include "python/numpy_arrays.h"

namespace py = pybind11;
namespace arrays = velmora::numpy_arrays;

namespace {

// Shape and type checks all run before the conversions to double, so a call with mismatched arrays
// fails early. The solver writes the plan and both potentials straight into fresh NumPy arrays,
// which become the result without another copy here.
py::dict exact_transport(const py::object& M_in, const py::object& a_in, const py::object& b_in) {
    py::array Mg = arrays::look_at(M_in, "M"), ag = arrays::look_at(a_in, "a"), bg = arrays::look_at(b_in, "b");
    arrays::require_real(Mg, "M");
    arrays::require_real(ag, "a");
    arrays::require_real(bg, "b");
    if (Mg.ndim() != 2) throw py::value_error("exact_transport: M must be a 2D array (n x m)");
    const int64_t n = arrays::length(Mg, 0), m = arrays::length(Mg, 1);
    // The tests short-circuit: the length of a or b is read only once that array is known to have
    // one dimension.
    if (ag.ndim() != 1 || arrays::length(ag, 0) != n || bg.ndim() != 1 || arrays::length(bg, 0) != m)
        throw py::value_error("exact_transport: a and b must be 1D arrays of lengths n and m (M's shape)");
    py::array_t<double> M = arrays::converted<double>(Mg, "M"), a = arrays::converted<double>(ag, "a"),
                        b = arrays::converted<double>(bg, "b");
    py::array_t<double> plan({n, m}), u(n), v(m);
    // Declared outside the block below because the certificate is copied into a Python dict, which
    // needs the GIL again.
    velmora::ExactTransportResult r;
    {
        // The solver works on raw pointers into arrays that the locals above keep alive, so other
        // Python threads can run meanwhile. If it throws, unwinding retakes the GIL before
        // pybind11 translates the exception.
        py::gil_scoped_release release;
        r = velmora::exact_transport(M.data(), a.data(), b.data(), n, m, plan.mutable_data(), u.mutable_data(),
                                     v.mutable_data());
    }
    py::dict out;
    out["plan"] = plan;
    out["u"] = u;
    out["v"] = v;
    // An infeasible problem does not raise at this point; the caller has to read status before
    // using the plan.
    velmora::frontend::put_certificate(out, r);
    return out;
}

}  // namespace

void register_exact_transport(py::module_& numpy) {
    numpy.def("exact_transport", &exact_transport,
              "Exact optimal transport between a and b for the cost M (LEMON's network simplex, on the host on "
              "every target). M: n x m, finite or +inf (a forbidden pair); a, b: non-negative with equal totals. "
              "Returns a dict: plan, u, v (potentials in the units of M, u_i + v_j = M_ij on the plan's support, "
              "<a, u> = <b, v>), cost (<P, M>), dual_value (<a, u> + <b, v>), dual_violation (max of "
              "u_i + v_j - M_ij over allowed pairs of positive weights), slackness (max |M_ij - u_i - v_j| where "
              "P_ij > 0), support (entries of P above 0), cost_bound (max |M_ij| over the allowed pairs of positive weights) and status ('optimal' or 'infeasible').",
              py::arg("M"), py::arg("a"), py::arg("b"));
}
