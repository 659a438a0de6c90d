// The certificate of an exact solve, the keys both extension modules'
// exact_transport entries return beside the plan and the potentials.
#pragma once

#include <pybind11/pybind11.h>

#include "core/exact_transport.h"

namespace velmora::frontend {

inline void put_certificate(pybind11::dict& out, const ExactTransportResult& r) {
    out["cost"] = r.cost;
    out["dual_value"] = r.dual_value;
    out["dual_violation"] = r.dual_violation;
    out["slackness"] = r.slackness;
    out["support"] = r.support;
    out["cost_bound"] = r.cost_bound;
    out["status"] = r.status == ExactTransportResult::kOptimal ? "optimal" : "infeasible";
}

}  // namespace velmora::frontend
