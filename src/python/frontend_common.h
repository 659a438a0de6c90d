// What the solver front-ends of both extension modules share, whatever form
// their arrays come in: the size checks, the checks of the numbers, the
// support of the weights, the SPLR options, the result dictionary and the
// report. Compiled into each module.
//
// Everything here reads host memory: the NumPy front-end's arrays, or the
// PyTorch front-end's tensors when they are on the CPU (and small host copies
// of the weights and of x0 otherwise).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/problem.h"
#include "interrupt.h"
#include "solvers.h"

namespace velmora::frontend {

namespace py = pybind11;

// The problem size, from the shape of M.
struct Problem {
    int n = 0;
    int m = 0;
    // Whether the plan is held to a and b exactly; a relaxed problem's
    // weights need not have the same mass.
    bool balanced = true;
    size_t total() const { return static_cast<size_t>(n) + static_cast<size_t>(m); }
};

// Dimensions and sizes of M, a and b as the front-end received them. A size
// is read only where the dimension count allows (rows and cols when M is
// 2-D, a_len when a is 1-D, b_len when b is 1-D).
struct Shapes {
    int64_t M_dims = 0, rows = 0, cols = 0;
    int64_t a_dims = 0, a_len = 0;
    int64_t b_dims = 0, b_len = 0;
};

// Dimensions, then lengths against the shape of M, then emptiness and the
// size limit, in that order. `kind` names the inputs in the messages:
// "array" ("M must be a 2D array") or "tensor" ("M must be a 2D tensor").
// Works from the shapes alone, so an unusable call is refused before any
// input is converted or copied.
Problem check_shapes(const Shapes& s, const char* kind);

// tol finite and not negative (0 runs to max_iter).
void check_tol(double tol);

// The numbers, in this order: reg finite and positive; weights finite and
// non-negative with a positive entry on each side; equal total masses of a
// and b (check_masses); the costs (below); x0 (null when absent) finite
// wherever the weights are positive. Returns the largest |M| over the allowed
// pairs of the support.
double check_numbers(const double* M, const double* a, const double* b, double reg, const double* x0,
                     const Problem& p);

// The steps of check_numbers, for a front-end whose costs are not in host
// memory: it checks the costs its own way and reports through
// reject_bad_costs / reject_unreachable, so the messages and their order are
// the same everywhere.
void check_reg_and_weights(double reg, const double* a, const double* b, const Problem& p);
// The solvers are balanced: sum(a) and sum(b) may differ by rounding only,
// kMassRelativeGap relative to the larger (float32 weights differ by about
// 1e-7).
constexpr double kMassRelativeGap = 1e-6;
void check_masses(const double* a, const double* b, const Problem& p);
// The potentials are about reg times the logarithms of the weights: a reg so
// large that those overflow a double (reg near 1e308) is refused.
void check_potential_scale(double reg, const double* a, const double* b, const Problem& p);
// No NaN or -inf in M (+inf forbids a pair), and every row and column with
// positive weight keeps at least one allowed pair with positive weight on the
// other side. Returns the largest |M| over the allowed pairs of the support.
double check_costs(const double* M, const double* a, const double* b, const Problem& p);
[[noreturn]] void reject_bad_costs();
[[noreturn]] void reject_unreachable();
// The solvers work with M / reg: it must be finite on the support.
void check_cost_scale(double largest_cost, double reg);
// x0 finite where the weights are positive, and x0 / reg finite there.
void check_x0_on_support(const double* x0, const double* a, const double* b, double reg, const Problem& p);

// Rows and columns of positive weight. Rows and columns of zero weight carry
// no mass: the problem is solved on the support, and they get zero plan
// entries and -inf potentials.
struct Support {
    std::vector<int64_t> rows, cols;
    bool whole(const Problem& p) const {
        return rows.size() == static_cast<size_t>(p.n) && cols.size() == static_cast<size_t>(p.m);
    }
};
Support find_support(const double* a, const double* b, const Problem& p);

// A core entry with everything but the problem arrays bound.
using CoreCall = std::function<void(const double* M, const double* a, const double* b, double* P, int n, int m,
                                    int* niter, const double* x0, double* dual)>;

// Solves in host memory: calls `core` on the caller's arrays when every
// weight is positive, otherwise on a copy of the problem restricted to the
// support, whose results are spread back into `plan` and `dual`. `x0` is
// null when absent.
void solve_on_support(const double* M, const double* a, const double* b, const double* x0, const Problem& p,
                      double* plan, double* dual, int* niter, const CoreCall& core);

// The SPLR options from the keyword arguments, read after x0 in this order:
// density (default min(10 / min(n, m), 1), clamped to [0, 1]), shift
// (default 0.001, negative values become 0), sparsity_pattern_cycle (default
// 30, at least 1), candidate_sinkhorn_iter (default 3). A value the binding
// cannot convert raises its cast error (a RuntimeError).
struct SplrOptions {
    double density;
    double shift;
    int sparsity_pattern_cycle;
    int candidate_sinkhorn_iter;
};
SplrOptions read_splr_options(const py::kwargs& kwargs, const Problem& p);

// The last guard before a result is returned: a plan with a non-finite
// entry, or a dual with one where the weights are positive, is an overflow
// inside the run, not a solution (zero plan entries and -inf potentials of
// zero-weight rows and columns are legitimate).
void check_finite_result(const double* plan, const double* dual, const double* a, const double* b, const Problem& p);
[[noreturn]] void reject_non_finite_result();

// Memory: before any work, the bytes a call will allocate are compared with
// what the process can still get (available memory, the address-space and
// data limits, the control group's limit); MemoryError with both figures
// when they do not fit. `host_bytes` are allocated in host memory,
// `device_bytes` by the core on its device (host memory on host and
// emulated). `call` names the call in the message ("sinkhorn_bcd for a
// 3000 x 3000 problem", see problem_call).
void check_memory(const std::string& call, double host_bytes, double device_bytes);
std::string problem_call(const char* name, const Problem& p);

// Device memory that an allocator of the module holds free in its cache
// (PyTorch's caching allocator, see torch/working_device.h): check_memory
// counts it as free beside what the device reports. Null (the default):
// none.
void set_cached_device_bytes(double (*cached_free_bytes)());

// On cuda, check_memory raises this (a RuntimeError) when a call that needs
// device memory finds no usable device: no GPU, no driver, or a driver that
// cannot run this runtime, with the runtime's error.
[[noreturn]] void raise_no_device(const std::string& call, const char* error_name, const char* error_text);

// The CUDA driver against the runtime a cuda build carries, both as CUDA
// reports them (1000 major + 10 minor; a driver of 0 is no driver). Checked
// at import: kTooOld is an ImportError, kOlderMinor a RuntimeWarning; no
// driver is no error there (a solve then raises raise_no_device's error).
struct DriverVerdict {
    enum Kind { kOk, kNoDriver, kOlderMinor, kTooOld } kind;
    std::string message;
};
DriverVerdict driver_verdict(int driver, int runtime);

// Ctrl-C during a solve: for its lifetime, the drivers poll Python's signal
// handlers once per iteration on this thread and stop when one raises.
// raise_if_interrupted() then rethrows that exception (KeyboardInterrupt),
// after the core has freed everything. The core runs with the GIL released
// (run_released); a poll then takes it back for a moment, on the main thread
// only (the only one whose signal handlers Python runs): at every iteration
// while the GIL comes at once, at most every kContendedPollInterval while
// another thread holds it, so that thread is not held up at each iteration.
class InterruptScope {
public:
    InterruptScope();
    void raise_if_interrupted() const;

private:
    ScopedInterruptCheck check_;
};
constexpr int kContendedPollIntervalMs = 50;

// Runs `work` with the GIL released, so that other Python threads go on
// meanwhile. `work` must touch no Python object: the inputs are in C++
// buffers or tensor storage by then. The GIL is held again when it returns
// or throws.
template <typename Work>
void run_released(Work&& work) {
    py::gil_scoped_release release;
    work();
}

// One call at a time on a problem object: its core runs without the GIL, so
// another thread could otherwise enter the same problem meanwhile. The lock
// is waited for with the GIL released (the run that holds it may need the GIL
// to poll for Ctrl-C, and to return), and a thread may take it again (a
// method that calls another).
std::unique_lock<std::recursive_mutex> hold(std::recursive_mutex& busy);

// {"niter", "plan", "dual"}, in this order.
py::dict result_dict(int niter, py::object plan, py::object dual);

// How a run ended, as the front-ends report it: the core's reason, the SPLR
// info when there is one, and the full marginal error ||P 1 - a||_2 +
// ||P^T 1 - b||_2 of the returned plan.
struct Outcome {
    StopReason reason = StopReason::kMaxIter;
    const SplrRunInfo* info = nullptr;
    double marginal_error = 0.0;
    // The run stopped on its test, but the marginals deny it: the error is
    // far above what tol allows (see marginals_deny).
    bool denied = false;
};

// ||P 1 - a||_2 + ||P^T 1 - b||_2 of a plan in host memory.
double full_marginal_error(const double* plan, const double* a, const double* b, const Problem& p);
// The row sums (n) and column sums (m) of an n x m plan in host memory, and
// <P, M> when M is given (NaN otherwise; entries with P_ij = 0 add nothing,
// so forbidden pairs, M_ij = +inf, count as 0), in one pass over the rows
// split over the OpenMP team; the threads' column sums are added in thread
// order, so a team of the same size gives the same sums.
double plan_sums(const double* plan, const double* M, const Problem& p, double* rows, double* cols);
// Whether a run that passed its stopping test left a marginal error above
// what its test allows, with a factor 2 and the rounding of the sums
// (8 (n + m + 2) eps of the masses): BCD's test bounds the rows by tol and
// leaves the columns exact, so tol; SPLR's bounds the reduced gradient, whose
// left-out last column carries the others' sum, so (1 + sqrt(n + m)) tol.
// A gap between the masses (up to the rounding the mass check lets through)
// and, with costs large against reg, the rounding of the plan's exponent
// can deny the test: the caller learns that tol was not reached.
bool marginals_deny(const Outcome& outcome, double tol, const double* a, const double* b, const Problem& p);

// The report of a completed call, on standard output; `name` starts the
// first line ("<name> (CUDA implementation) completed"). A last line warns
// of a run that did not converge: max_iter reached, an SPLR run that stalled
// or met a non-finite objective, or a plan whose marginals deny the
// convergence its test reported.
void print_report(const char* name, const Problem& p, double reg, double tol, int max_iter, int niter,
                  const Outcome& outcome);

// A RuntimeWarning for a run that returns something other than a converged
// iterate (raises error_already_set when warnings are errors): an SPLR run
// that stopped at the precision limit of its problem ("... the gradient norm
// stopped falling at ..."), or that met a non-finite objective ("<name>: the
// objective is not finite at iteration k ..."), or any run whose marginals
// deny its convergence ("<name>: stopped on its test, but ...").
void warn_about_outcome(const char* name, const Outcome& outcome, double tol);

// A real number argument (reg, tol): what converts to a float, except
// complex numbers, whose imaginary part the conversion would drop, and
// booleans. Anything else raises TypeError naming the argument.
template <typename Name>
struct RealArgument {
    double value = 0.0;
    operator double() const { return value; }
};
// An integer argument (max_iter): ints and integer scalars (anything with
// __index__) but booleans; TypeError naming the argument otherwise.
template <typename Name>
struct IntegerArgument {
    int value = 0;
    operator int() const { return value; }
};
struct RegName {
    static constexpr const char* text = "reg";
};
struct TolName {
    static constexpr const char* text = "tol";
};
struct MaxIterName {
    static constexpr const char* text = "max_iter";
};
using Reg = RealArgument<RegName>;
using Tol = RealArgument<TolName>;
using MaxIter = IntegerArgument<MaxIterName>;

// Whether a value is a Python or NumPy boolean, or a complex number.
bool is_boolean(const py::handle& value);
bool is_complex(const py::handle& value);
// "bool", "str", ...: the type's name for a message.
std::string type_name(const py::handle& value);

// Options read from the keyword arguments, named in their errors: a boolean
// raises TypeError; a value that does not convert, the binding's cast error
// (a RuntimeError) saying what was expected. A real option takes what
// converts to a float but complex numbers; an integer option takes ints and
// integer scalars (anything with __index__), not a float, even 2.0.
double real_option(const py::handle& value, const char* name);
int integer_option(const py::handle& value, const char* name);


// ------------------------------------------------------ problem objects
// What the Problem classes of both modules share.

// A Problem's `unbalanced`: None (balanced), one weight lambda > 0 for both
// marginals, or a pair (lambda_a, lambda_b); inf holds a side exactly.
Marginals read_marginals(const py::object& unbalanced);
// (lambda_a, lambda_b), or None when balanced.
py::object marginals_object(const Marginals& marginals);
// full_tol: None (no such test, -1) or a finite number >= 0.
double read_full_tol(const py::object& full_tol);
// The SPLR options of a run, read from its keyword arguments as the solvers
// read theirs (read_splr_options, defaults from the whole shape); anything
// else is a TypeError.
SplrRunOptions read_run_options(const py::kwargs& kwargs, const Problem& p);
// {"niter_bcd", "niter_splr", "error", "gnorm", "stop"}: stop is None
// before any run, else "converged", "max_iter", "stalled",
// "nonfinite_objective" or "interrupted".
py::dict problem_info(const ProblemInfo& info, double error);
// The RuntimeWarnings of the solvers for a run that stalled or met a
// non-finite objective.
void warn_after_run(const char* name, const ProblemInfo& info, bool splr, double tol);

}  // namespace velmora::frontend

namespace pybind11::detail {

template <typename Name>
struct type_caster<velmora::frontend::RealArgument<Name>> {
    PYBIND11_TYPE_CASTER(velmora::frontend::RealArgument<Name>, const_name("float"));

    bool load(handle src, bool convert) {
        if (!velmora::frontend::is_boolean(src) && !velmora::frontend::is_complex(src)) {
            make_caster<double> number;
            if (number.load(src, convert)) {
                value.value = cast_op<double>(number);
                return true;
            }
            if (!convert) return false;
        }
        throw type_error(std::string(Name::text) + " must be a real number, not " +
                         velmora::frontend::type_name(src));
    }

    static handle cast(velmora::frontend::RealArgument<Name> x, return_value_policy, handle) {
        return PyFloat_FromDouble(x.value);
    }
};

template <typename Name>
struct type_caster<velmora::frontend::IntegerArgument<Name>> {
    PYBIND11_TYPE_CASTER(velmora::frontend::IntegerArgument<Name>, const_name("int"));

    bool load(handle src, bool) {
        if (!velmora::frontend::is_boolean(src)) {
            make_caster<int> number;
            if (number.load(src, /*convert=*/false)) {
                value.value = cast_op<int>(number);
                return true;
            }
            PyErr_Clear();
        }
        throw type_error(std::string(Name::text) + " must be an integer (a C int), not " +
                         velmora::frontend::type_name(src));
    }

    static handle cast(velmora::frontend::IntegerArgument<Name> x, return_value_policy, handle) {
        return PyLong_FromLong(x.value);
    }
};

}  // namespace pybind11::detail
