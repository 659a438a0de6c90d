// The methods of the Problem classes, bound the same way in both modules
// (their constructors differ by the array type they take).
#pragma once

#include <pybind11/pybind11.h>

#include "python/problem_docs.h"

namespace velmora::frontend {

// Problem must offer n() and m() besides the methods named below, since shape is built from them.
// A method added here needs an implementation in the Problem class of both modules.
template <typename Problem, typename Class>
void bind_problem_methods(Class& cls) {
    namespace py = pybind11;
    // noconvert() asks pybind11 not to apply implicit conversions to max_iter. run_splr takes a
    // trailing py::kwargs, which gets no py::arg; the names listed here must match the parameters
    // before it, in order.
    cls.def("run_bcd", &Problem::run_bcd, kRunBcdDoc, py::arg("max_iter").noconvert(), py::arg("tol") = 1e-6,
            py::arg("full_tol") = py::none())
        .def("run_splr", &Problem::run_splr, kRunSplrDoc, py::arg("max_iter").noconvert(), py::arg("tol") = 1e-6,
             py::arg("full_tol") = py::none())
        .def("set_dual", &Problem::set_dual, kSetDualDoc, py::arg("x"))
        .def_property_readonly("dual", &Problem::dual, kDualDoc)
        .def("plan", &Problem::plan, kPlanDoc)
        .def("take_plan", &Problem::take_plan, kTakePlanDoc)
        .def_property_readonly("info", &Problem::info, kInfoDoc)
        .def_property_readonly("shape", [](const Problem& p) { return py::make_tuple(p.n(), p.m()); },
                               "(n, m), the shape of M.")
        .def_property_readonly("unbalanced", &Problem::unbalanced,
                               "(lambda_a, lambda_b), the weights of the marginals' relaxation, or None when the plan "
                               "is held to a and b exactly.");
}

}  // namespace velmora::frontend
