/*
 * Does the host-side work around a solve: it validates inputs, checks that memory suffices, cuts
 * out zero-weight rows and columns, and turns outcomes into dicts, warnings or exceptions.
 * check_shapes yields the Problem that the numeric checks take, and check_numbers runs those in an
 * order where later ones rely on earlier ones. solve_on_support hands the core positive weights
 * only and scatters its answer back to full size. Little state outlives a call: the thread-local
 * polling settings that InterruptScope writes, and one atomic pointer to a function reporting
 * cached device bytes. Code that touches Python objects needs the GIL; python_signal_raised takes
 * it itself.
 */
#include "python/frontend_common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/short_number.h"
#include "platform/platform.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace velmora::frontend {

// Dimension counts are tested before lengths, since lengths mean nothing for an array of the wrong
// rank. The first failing test decides the message.
Problem check_shapes(const Shapes& s, const char* kind) {
    if (s.M_dims != 2) throw std::runtime_error(std::string("M must be a 2D ") + kind);
    if (s.a_dims != 1 || s.b_dims != 1) throw std::runtime_error(std::string("a and b must be 1D ") + kind + "s");
    if (s.a_len != s.rows || s.b_len != s.cols)
        throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
    if (s.rows == 0 || s.cols == 0) throw std::runtime_error("M must not be empty: n and m must both be at least 1");
    // Bounds the sum, not just each side, because a dual vector holds n + m entries and its length
    // is handled as an int. With both sides at least 1, the casts below cannot truncate.
    if (s.rows + s.cols > INT_MAX) throw std::runtime_error("M is too large: n + m must be below 2^31");
    return Problem{static_cast<int>(s.rows), static_cast<int>(s.cols)};
}

// Reads exactly p.n and p.m weights, so the shapes must have been checked already. Zero weights
// are accepted, but not a side made only of zeros, which would leave solve_on_support with an
// empty problem.
void check_reg_and_weights(double reg, const double* a, const double* b, const Problem& p) {
    if (!(std::isfinite(reg) && reg > 0.0)) throw std::runtime_error("reg must be a finite number greater than 0");
    auto weights_ok = [](const double* w, int len, bool& any_positive) {
        any_positive = false;
        for (int k = 0; k < len; ++k) {
            // Written as a negated >= so that NaN, for which every ordered comparison is false, is
            // refused along with negative numbers.
            if (!(w[k] >= 0.0) || std::isinf(w[k])) return false;
            any_positive = any_positive || w[k] > 0.0;
        }
        return true;
    };
    bool a_positive = false, b_positive = false;
    if (!weights_ok(a, p.n, a_positive) || !weights_ok(b, p.m, b_positive))
        throw std::runtime_error("a and b must contain only finite, non-negative weights");
    if (!a_positive || !b_positive) throw std::runtime_error("a and b must each have at least one positive weight");
}

void reject_bad_costs() {
    throw std::runtime_error("M must not contain NaN or -inf (+inf is allowed and forbids a pair)");
}

void reject_unreachable() {
    throw std::runtime_error(
        "M forbids (+inf) every pair of a row or column with positive weight: no transport plan exists");
}

// +inf costs are allowed: they forbid a pair. A row or column with mass whose
// every pair (with mass on the other side) is forbidden cannot be
// transported at all: no plan exists.
namespace {

// Counts are kept as doubles so that the loops filling them stay in one element type and
// vectorise.
struct RowCheck {
    double bad = 0.0;        // NaN and -inf entries
    double reachable = 0.0;  // allowed pairs with a weighted column
    double largest = 0.0;    // max |c| over those pairs
};

// One row of check_costs; `weighted`: the row's weight is positive, so its
// pairs count. Compiled for AVX2 as well as the baseline and chosen when the
// module loads: the loop is compute-bound, and AVX2 runs it about 3 times
// faster (1.2 against 3.6 ns an entry on one core at 2000 x 2000).
__attribute__((target_clones("avx2", "default")))
RowCheck check_row(const double* row, const double* w, double* cmin, size_t m, bool weighted) {
    // Example: row (2, +inf, -3) with w = (1, 1, 0) gives bad 0, reachable 1 and largest 2, and
    // offers cmin only the 2 in column 0. The -3 is ignored because its column has no weight.
    RowCheck r;
    double bad = 0.0;  // NaN and -inf: !(c > -inf)
#pragma omp simd reduction(+ : bad)
    for (size_t j = 0; j < m; ++j) bad += row[j] > -INFINITY ? 0.0 : 1.0;
    r.bad = bad;
    // Bad entries were counted first, so NaN and -inf are refused even in a zero-weight row.
    // Leaving before cmin is touched means a column counts as reachable only through rows that
    // have mass.
    if (!weighted) return r;
    double reachable = 0.0, row_largest = 0.0;
#pragma omp simd reduction(+ : reachable) reduction(max : row_largest)
    for (size_t j = 0; j < m; ++j) {
        const double c = row[j];
        const bool allowed = c < INFINITY;
        reachable += allowed ? w[j] : 0.0;
        const double size = allowed ? std::fabs(c) * w[j] : 0.0;
        row_largest = size > row_largest ? size : row_largest;
        // w holds only 0 or 1. A forbidden pair or an unweighted column offers +inf, which leaves
        // the running minimum alone, so a finite minimum proves one usable pair.
        const double kept = allowed && w[j] != 0.0 ? c : INFINITY;
        cmin[j] = kept < cmin[j] ? kept : cmin[j];
    }
    r.reachable = reachable;
    r.largest = row_largest;
    return r;
}

}  // namespace

// Returns the largest |M| over allowed pairs whose row and column both have weight, the value
// check_cost_scale needs. Expects weights that passed check_reg_and_weights.
double check_costs(const double* M, const double* a, const double* b, const Problem& p) {
    // Every solve scans M once here, so the loops are plain arithmetic over
    // doubles, which vectorises: counts instead of flags, a running minimum
    // per column for its reachability. The rows are split over the OpenMP
    // team (where the build has one), each thread with its own minima.
    const size_t m = static_cast<size_t>(p.m);
    std::vector<double> column_weighted(m), column_min(m, INFINITY);
    for (size_t j = 0; j < m; ++j) column_weighted[j] = b[j] > 0.0 ? 1.0 : 0.0;
    double bad_rows = 0.0, unreachable_rows = 0.0, largest = 0.0;
    // The threshold equals 512 x 512 entries; below it one thread does the scan. The product is
    // formed in double because n * m can exceed an int.
    const bool parallel = static_cast<double>(p.n) * static_cast<double>(p.m) >= 262144.0;
#pragma omp parallel if (parallel) reduction(+ : bad_rows, unreachable_rows) reduction(max : largest)
    {
        // Each thread lowers its own minima, so the row loop needs no locking; they are merged
        // once per thread in the critical section. With nowait, a thread that finishes early can
        // merge without waiting for the rest.
        std::vector<double> own_min(m, INFINITY);
#pragma omp for schedule(static) nowait
        for (int i = 0; i < p.n; ++i) {
            const bool weighted = a[i] > 0.0;
            const RowCheck r =
                check_row(M + static_cast<size_t>(i) * m, column_weighted.data(), own_min.data(), m, weighted);
            // Problems are counted here and raised only after the parallel region, because an
            // exception must not leave an OpenMP region.
            bad_rows += r.bad != 0.0 ? 1.0 : 0.0;
            if (!weighted) continue;
            unreachable_rows += r.reachable > 0.0 ? 0.0 : 1.0;
            largest = std::max(largest, r.largest);
        }
#pragma omp critical(velmora_check_costs)
        for (size_t j = 0; j < m; ++j) column_min[j] = std::min(column_min[j], own_min[j]);
    }
    if (bad_rows != 0.0) reject_bad_costs();
    bool every_column_reachable = true;
    // A zero-weight column may have no usable pair, since nothing has to be transported to it.
    // Example: M = [[1, +inf], [2, +inf]] with both rows weighted passes for b = (1, 0) and is
    // rejected for b = (0.5, 0.5).
    for (size_t j = 0; j < m; ++j)
        every_column_reachable = every_column_reachable && (column_min[j] < INFINITY || b[j] == 0.0);
    if (unreachable_rows != 0.0 || !every_column_reachable) reject_unreachable();
    return largest;
}

// Dividing by reg can overflow even when both numbers are finite: 1e10 / 1e-300 would be 1e310,
// beyond the largest double, about 1.8e308. reg must already be known to be positive.
void check_cost_scale(double largest_cost, double reg) {
    if (!std::isfinite(largest_cost / reg))
        throw std::runtime_error("M / reg overflows a double on the support (largest |M| " +
                                 short_number(largest_cost) + ", reg " + short_number(reg) +
                                 "): scale M down or use a larger reg");
}

namespace {

// Whether entry k of a dual vector (alpha then beta) belongs to the support.
bool on_support(size_t k, const double* a, const double* b, const Problem& p) {
    // Index k runs over n + m entries: with n = 3, k = 4 refers to b[1].
    return k < static_cast<size_t>(p.n) ? a[k] > 0.0 : b[k - p.n] > 0.0;
}

}  // namespace

// Entries of zero-weight rows and columns are not used (a solution's own dual
// holds -inf there), so only the support must be finite.
void check_x0_on_support(const double* x0, const double* a, const double* b, double reg, const Problem& p) {
    double largest = 0.0;
    for (size_t k = 0; k < p.total(); ++k) {
        if (!on_support(k, a, b, p)) continue;
        if (!std::isfinite(x0[k]))
            throw std::runtime_error("x0 must contain only finite values where the weights are positive");
        largest = std::max(largest, std::fabs(x0[k]));
    }
    if (!std::isfinite(largest / reg))
        throw std::runtime_error("x0 / reg overflows a double on the support (largest |x0| " + short_number(largest) +
                                 ", reg " + short_number(reg) + "): scale x0 down or use a larger reg");
}

// Zero is a valid tolerance, unlike for reg; the negated test also turns NaN away.
void check_tol(double tol) {
    if (!(std::isfinite(tol) && tol >= 0.0))
        throw std::runtime_error("tol must be a finite number >= 0 (0 runs to max_iter), found " + short_number(tol));
}

// Assumes finite, non-negative weights, so a sum can only fail by growing to +inf. The overflow
// test applies to every problem, the comparison of the two totals only when p.balanced is set.
void check_masses(const double* a, const double* b, const Problem& p) {
    double sa = 0.0, sb = 0.0;
    for (int i = 0; i < p.n; ++i) sa += a[i];
    for (int j = 0; j < p.m; ++j) sb += b[j];
    // Finite weights whose sum overflows: no plan of that mass is finite.
    if (!(std::isfinite(sa) && std::isfinite(sb)))
        throw std::runtime_error(std::string("the total mass of ") + (std::isfinite(sa) ? "b" : "a") +
                                 " overflows a double: scale the weights down (the plan is the same up to the scale)");
    // The gap is measured against the larger total, which makes the test symmetric in a and b and
    // independent of their common scale.
    if (p.balanced && std::fabs(sa - sb) > kMassRelativeGap * std::max(sa, sb)) {
        // Fifteen digits, because the default six could print two differing totals as the same
        // number.
        std::ostringstream text;
        text.precision(15);
        text << "a and b must have the same total mass (the solvers are balanced), found sum(a) = " << sa
             << " and sum(b) = " << sb << ", which differ by more than " << short_number(kMassRelativeGap)
             << " relative: scale b to sum(a) (or a to sum(b))";
        throw std::runtime_error(text.str());
    }
}

// Zero weights are skipped, as their logarithm is -inf. Example: for weights of 1/1000 the largest
// |log| is about 6.91, so reg = 1e307 gives 4 * 1e307 * 7.91, about 3.2e308, and is refused.
void check_potential_scale(double reg, const double* a, const double* b, const Problem& p) {
    double largest_log = 0.0;
    for (int i = 0; i < p.n; ++i)
        if (a[i] > 0.0) largest_log = std::max(largest_log, std::fabs(std::log(a[i])));
    for (int j = 0; j < p.m; ++j)
        if (b[j] > 0.0) largest_log = std::max(largest_log, std::fabs(std::log(b[j])));
    // A factor 4 for sums of two potentials and the log of the mass.
    if (!(4.0 * reg * (largest_log + 1.0) <= DBL_MAX))
        throw std::runtime_error("reg = " + short_number(reg) + " is too large for these weights: the potentials, about "
                                 "reg times the logarithms of the weights, overflow a double; use a smaller reg");
}

// The order matters: the mass and logarithm checks assume clean weights, the cost scan uses the
// weights to decide which pairs count, and the scale checks divide by a reg already known to be
// positive. x0 may be null, which skips its check. The scan of M comes after the cheap checks, so
// a bad weight is reported without reading the matrix.
double check_numbers(const double* M, const double* a, const double* b, double reg, const double* x0,
                     const Problem& p) {
    check_reg_and_weights(reg, a, b, p);
    check_masses(a, b, p);
    check_potential_scale(reg, a, b, p);
    const double largest = check_costs(M, a, b, p);
    check_cost_scale(largest, reg);
    if (x0 != nullptr) check_x0_on_support(x0, a, b, reg, p);
    return largest;
}

void reject_non_finite_result() {
    throw std::runtime_error(
        "The run overflowed: the plan or the dual is not finite, so no solution is returned; scale M down or "
        "change reg");
}

// The whole plan must be finite, but the dual only where weights are positive, because
// solve_on_support writes -inf elsewhere.
void check_finite_result(const double* plan, const double* dual, const double* a, const double* b, const Problem& p) {
    const size_t count = static_cast<size_t>(p.n) * static_cast<size_t>(p.m);
    // A sum of x * 0 is 0 unless some x is infinite or NaN; it vectorises
    // (this runs after every solve).
    double zero = 0.0;
#pragma omp simd reduction(+ : zero)
    // Relies on IEEE arithmetic: infinity times 0 is NaN, and a NaN stays in the sum. A compiler
    // mode that folds x * 0 to 0 would disable the test.
    for (size_t k = 0; k < count; ++k) zero += plan[k] * 0.0;
    bool finite = zero == 0.0;
    for (size_t k = 0; k < p.total(); ++k) {
        finite = finite && (!on_support(k, a, b, p) || std::isfinite(dual[k]));
    }
    if (!finite) reject_non_finite_result();
}

// ----------------------------------------------------------------- memory

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / kGiB);
    return text;
}

// A field of /proc/meminfo or /proc/self/status, in bytes (values in kB);
// negative when absent.
double kib_field(const char* path, const std::string& key) {
    // Takes the first line that starts with key, so the key has to include the colon; without it a
    // longer field name with the same beginning could match.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stod(line.substr(key.size())) * 1024.0;
    return -1.0;
}

// Reads only the first word. A missing file, the word max (a control group without a limit) and
// text that is no number all give -1, which Room::bound ignores.
double number_in_file(const char* path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return -1.0;
    try {
        return std::stod(word);
    } catch (const std::exception&) {
        return -1.0;
    }
}

// Room left under a resource limit, given what is in use; negative when
// the limit is not set.
double room_under_limit(int resource, double in_use) {
    rlimit limit{};
    // A negative in_use comes from kib_field when the usage is unknown; the limit alone says
    // nothing about the room left, so the result is then unknown too.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || in_use < 0.0) return -1.0;
    // Usage may already exceed a limit that was lowered later; clamping to 0 keeps that apart from
    // the negative value for unknown.
    return std::max(static_cast<double>(limit.rlim_cur) - in_use, 0.0);
}

// Collects several upper bounds and keeps the tightest, while detail lists all known ones for the
// error text.
struct Room {
    double bytes = -1.0;  // negative: nothing known
    std::string detail;
    // Example: bounds of 8 GiB and then 2 GiB leave bytes at 2 GiB and name both in detail. A
    // later bound of -1 changes nothing.
    void bound(double candidate, const char* what) {
        if (candidate < 0.0) return;
        if (bytes < 0.0 || candidate < bytes) bytes = candidate;
        detail += (detail.empty() ? "" : "; ") + std::string(what) + " " + gib(candidate);
    }
};

// Combines system-wide memory, the process's own limits and the control group's limit, since an
// allocation can fail on whichever is reached first. Each call reads the files afresh, so the
// answer follows current use.
Room host_room() {
    Room room;
    room.bound(kib_field("/proc/meminfo", "MemAvailable:"), "available memory");
    room.bound(room_under_limit(RLIMIT_AS, kib_field("/proc/self/status", "VmSize:")),
               "left under the address-space limit");
    room.bound(room_under_limit(RLIMIT_DATA, kib_field("/proc/self/status", "VmData:")), "left under the data limit");
    const double cgroup_max = number_in_file("/sys/fs/cgroup/memory.max");
    const double cgroup_used = number_in_file("/sys/fs/cgroup/memory.current");
    // Both numbers are needed: with the limit or the usage unknown, no bound is added.
    if (cgroup_max >= 0.0 && cgroup_used >= 0.0)
        room.bound(std::max(cgroup_max - cgroup_used, 0.0), "left under the control group's limit");
    return room;
}

// Sets Python's own MemoryError and then throws the pending error, so callers can catch the usual
// type. Must be called with the GIL held.
[[noreturn]] void raise_memory_error(const std::string& call, double needed, const char* where, const Room& room) {
    const std::string message = call + " needs about " + gib(needed) + " of " + where +
                                ", but the process can get only " + gib(room.bytes) + " (" + room.detail + ")";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

}  // namespace

// Beyond what a call allocates for its arrays: the allocator's own overhead
// and the per-thread arenas and stacks the worker threads may map on first
// use, which count against an address-space limit.
constexpr double kWorkingMargin = 64.0 * 1024.0 * 1024.0;

namespace {

// Null until set_cached_device_bytes installs a function; check_memory then counts only the free
// bytes the driver reports.
std::atomic<double (*)()> cached_device_bytes{nullptr};

}  // namespace

void set_cached_device_bytes(double (*cached_free_bytes)()) { cached_device_bytes = cached_free_bytes; }

// Compares the estimate with what is free now, before the call allocates anything; nothing is
// reserved, so a later allocation can still fail. If no host bound can be read, the host test is
// skipped rather than failed.
void check_memory(const std::string& call, double host_bytes, double device_bytes) {
    if (velmora::kDeviceMemoryIsHostMemory) {
        // Where device memory is host memory, both demands draw on one pool and must be tested as
        // a sum: 3 GiB and 2 GiB that each fit separately may not fit together. Zeroing
        // device_bytes avoids counting them twice.
        host_bytes += device_bytes;
        device_bytes = 0.0;
    }
    host_bytes += kWorkingMargin;
    const Room host = host_room();
    if (host.bytes >= 0.0 && host_bytes > host.bytes) raise_memory_error(call, host_bytes, "memory", host);
#if defined(VELMORA_TARGET_CUDA)
    size_t free_bytes = 0, total_bytes = 0;
    // A call that needs no device memory never queries the device, so it also works on a machine
    // without one.
    if (device_bytes > 0.0) {
        // The first call that needs a device: without one (no GPU, no
        // driver, a driver too old) the core could not start.
        const cudaError_t status = cudaMemGetInfo(&free_bytes, &total_bytes);
        (void)cudaGetLastError();
        if (status != cudaSuccess) raise_no_device(call, cudaGetErrorName(status), cudaGetErrorString(status));
        Room device;
        // Loaded once, so the null test and the call below use the same pointer even if another
        // thread replaces it in between.
        double (*cached)() = cached_device_bytes.load();
        if (cached != nullptr)
            device.bound(static_cast<double>(free_bytes) + cached(), "free device memory, PyTorch's cache included");
        else
            device.bound(static_cast<double>(free_bytes), "free device memory");
        if (device_bytes > device.bytes) raise_memory_error(call, device_bytes, "device memory", device);
    }
#endif
}

[[noreturn]] void raise_no_device(const std::string& call, const char* error_name, const char* error_text) {
    throw std::runtime_error(call + ": no usable CUDA device (" + error_name + ": " + error_text +
                             "); this copy of velmora is built for the cuda target, which needs an NVIDIA GPU "
                             "and its driver");
}

namespace {

std::string cuda_version_text(int version) {
    // CUDA encodes a version as 1000 * major + 10 * minor: 12040 gives 12040 / 1000 = 12 and 40 /
    // 10 = 4, hence 12.4.
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

}  // namespace

// Example with runtime 12040: driver 11080 is too old (major 11 against 12), 12020 is an older
// minor release, 12040 and 12060 are fine. A pure function of two numbers, so each verdict can be
// tried without such a driver.
DriverVerdict driver_verdict(int driver, int runtime) {
    if (driver <= 0) return {DriverVerdict::kNoDriver, "no CUDA driver is installed"};
    const std::string versions = "the CUDA driver supports CUDA " + cuda_version_text(driver) +
                                 ", and this copy of velmora carries the CUDA " + cuda_version_text(runtime) +
                                 " runtime";
    // Must come before the plain comparison below, which is also true for an older major release
    // and would report it as merely an older minor one.
    if (driver / 1000 < runtime / 1000)
        return {DriverVerdict::kTooOld, versions + ": install a driver for CUDA " + cuda_version_text(runtime) +
                                            " or later (a driver older than the runtime's major release cannot run "
                                            "it)"};
    if (driver < runtime)
        return {DriverVerdict::kOlderMinor,
                versions + ": it runs by minor-version compatibility, but PTX (the code for GPUs with no machine "
                           "code in this build) cannot be compiled by that driver; update it to CUDA " +
                    cuda_version_text(runtime) + " or later"};
    return {DriverVerdict::kOk, ""};
}

// ------------------------------------------------------------- interrupts

namespace {

using Clock = std::chrono::steady_clock;

// Set by each InterruptScope for its thread.
thread_local bool polls_signals = false;
// Earliest time at which this thread may ask for the GIL again; the default value lies in the
// past, so the first query goes through.
thread_local Clock::time_point next_poll{};

// Taking the GIL longer than this means another thread was running Python.
constexpr auto kContended = std::chrono::microseconds(500);

// Runs as the interrupt check during a solve, with or without the GIL. A thread that holds the GIL
// asks Python directly; one that does not asks only if InterruptScope marked it as the main
// thread, because Python runs signal handlers only there.
bool python_signal_raised() {
    if (PyGILState_Check()) return PyErr_CheckSignals() != 0;
    if (!polls_signals) return false;
    const Clock::time_point asked = Clock::now();
    if (asked < next_poll) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const Clock::time_point got = Clock::now();
    // A raised handler leaves its exception set on this thread, for
    // raise_if_interrupted once the run has ended.
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    // Waiting for the GIL stalls the solve, so after a slow acquisition the next poll is put off
    // by kContendedPollIntervalMs. After a quick one the next query may poll at once.
    next_poll = got - asked > kContended ? got + std::chrono::milliseconds(kContendedPollIntervalMs) : got;
    return raised;
}

// Compares Python's thread identifiers rather than C++ ones, since the main thread meant is the
// interpreter's. Needs the GIL.
bool on_main_thread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

}  // namespace

// Must be constructed with the GIL held, on the thread that will run the solve, because the
// settings it writes are thread-local. Resetting next_poll stops a delay from an earlier run from
// postponing the first poll of this one.
InterruptScope::InterruptScope() : check_(&python_signal_raised) {
    polls_signals = on_main_thread();
    next_poll = Clock::time_point{};
}

// Tries without blocking first, so the uncontended case keeps the GIL. Otherwise the GIL is
// released while waiting: the thread that owns the mutex may need it to finish, and both would
// wait forever. The mutex is recursive, so a thread that already owns it gets it again.
std::unique_lock<std::recursive_mutex> hold(std::recursive_mutex& busy) {
    std::unique_lock<std::recursive_mutex> lock(busy, std::try_to_lock);
    if (!lock.owns_lock()) {
        py::gil_scoped_release release;
        lock.lock();
    }
    return lock;
}

void InterruptScope::raise_if_interrupted() const {
    // The exception was left pending on this thread by PyErr_CheckSignals; throwing
    // error_already_set takes it over. Requires the GIL, and has to run before other Python calls
    // that could disturb the pending error.
    if (check_.fired()) throw py::error_already_set();
}

// Indices come out in increasing order, so the reduced problem keeps the relative order of rows
// and columns.
Support find_support(const double* a, const double* b, const Problem& p) {
    Support s;
    for (int i = 0; i < p.n; ++i)
        if (a[i] > 0.0) s.rows.push_back(i);
    for (int j = 0; j < p.m; ++j)
        if (b[j] > 0.0) s.cols.push_back(j);
    return s;
}

// plan must have room for n * m doubles and dual for n + m; both are overwritten completely.
// Example: a = (0.5, 0, 0.5) gives rows = {0, 2}, the core solves a problem with two rows, and
// afterwards row 1 of the plan is 0 and dual[1] is -inf.
void solve_on_support(const double* M, const double* a, const double* b, const double* x0, const Problem& p,
                      double* plan, double* dual, int* niter, const CoreCall& core) {
    const Support s = find_support(a, b, p);
    // With no zero weight the core works directly on the caller's arrays, which saves copying M
    // and the plan.
    if (s.whole(p)) {
        core(M, a, b, plan, p.n, p.m, niter, x0, dual);
        return;
    }

    const std::vector<int64_t>& rows = s.rows;
    const std::vector<int64_t>& cols = s.cols;
    const int ns = static_cast<int>(rows.size()), ms = static_cast<int>(cols.size());
    // xs stays empty unless there is a starting point, and the call below passes null in that
    // case. The element count is computed in size_t, since ns * ms can exceed an int.
    std::vector<double> Ms(static_cast<size_t>(ns) * ms), as(ns), bs(ms), xs, Ps(Ms.size()), ds(ns + ms);
    for (int r = 0; r < ns; ++r) {
        const double* src = M + static_cast<size_t>(rows[r]) * p.m;
        double* dst = Ms.data() + static_cast<size_t>(r) * ms;
        for (int c = 0; c < ms; ++c) dst[c] = src[cols[c]];
        as[r] = a[rows[r]];
    }
    for (int c = 0; c < ms; ++c) bs[c] = b[cols[c]];
    if (x0 != nullptr) {
        xs.resize(ns + ms);
        for (int r = 0; r < ns; ++r) xs[r] = x0[rows[r]];
        // In both layouts the column part follows the row part, but it starts at p.n in the full
        // vector and at ns in the reduced one. Mixing the offsets would read row potentials as
        // column potentials.
        for (int c = 0; c < ms; ++c) xs[ns + c] = x0[p.n + cols[c]];
    }
    core(Ms.data(), as.data(), bs.data(), Ps.data(), ns, ms, niter, xs.empty() ? nullptr : xs.data(), ds.data());

    // Filled only after the core has returned: pairs outside the support carry no mass, and the
    // loop below overwrites the rest.
    std::fill(plan, plan + static_cast<size_t>(p.n) * p.m, 0.0);
    for (int r = 0; r < ns; ++r) {
        double* dst = plan + static_cast<size_t>(rows[r]) * p.m;
        const double* src = Ps.data() + static_cast<size_t>(r) * ms;
        for (int c = 0; c < ms; ++c) dst[cols[c]] = src[c];
    }
    // A potential of -inf corresponds to a scaling factor exp(-inf) = 0, which matches the zero
    // mass of the row or column.
    std::fill(dual, dual + p.total(), -INFINITY);
    for (int r = 0; r < ns; ++r) dual[rows[r]] = ds[r];
    for (int c = 0; c < ms; ++c) dual[p.n + cols[c]] = ds[ns + c];
}

// Needed because Python's bool is a subclass of int: without this test True would pass as the
// number 1.
bool is_boolean(const py::handle& value) {
    if (PyBool_Check(value.ptr())) return true;
    // NumPy's bool scalar (numpy.bool, numpy.bool_ before NumPy 2), without
    // importing NumPy.
    const std::string name = Py_TYPE(value.ptr())->tp_name;
    return name == "numpy.bool" || name == "numpy.bool_";
}

// Python's complex and NumPy's complex scalars (registered as
// numbers.Complex but not numbers.Real).
bool is_complex(const py::handle& value) {
    if (PyComplex_Check(value.ptr())) return true;
    // Settles ordinary floats and ints without importing the numbers module, which the slower test
    // below needs.
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
    const py::module_ numbers = py::module_::import("numbers");
    return py::isinstance(value, numbers.attr("Complex")) && !py::isinstance(value, numbers.attr("Real"));
}

std::string type_name(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

// Accepts whatever Python can convert to a float, apart from booleans and complex values. Complex
// is tested before the conversion because NumPy's complex scalars convert by dropping the
// imaginary part.
double real_option(const py::handle& value, const char* name) {
    if (is_boolean(value)) throw py::type_error(std::string(name) + " must be a real number, not bool");
    py::detail::make_caster<double> number;
    if (is_complex(value) || !number.load(value, /*convert=*/true)) {
        // Clears an error the failed conversion may have left, so that only the exception thrown
        // here reaches Python.
        PyErr_Clear();
        throw py::cast_error(std::string(name) + " must be a real number (float), not " + type_name(value));
    }
    return py::detail::cast_op<double>(number);
}

// Conversion is off, so 3.0 is refused instead of being truncated; an integer outside the range of
// a C int fails as well.
int integer_option(const py::handle& value, const char* name) {
    if (is_boolean(value)) throw py::type_error(std::string(name) + " must be an integer, not bool");
    py::detail::make_caster<int> caster;
    if (!caster.load(value, /*convert=*/false)) {
        PyErr_Clear();
        throw py::cast_error(std::string(name) + " must be an integer (a C int), not " + type_name(value));
    }
    return py::detail::cast_op<int>(caster);
}

SplrOptions read_splr_options(const py::kwargs& kwargs, const Problem& p) {
    // The default density is 10 over the shorter side, at most 1: a 2000 x 500 problem gets 10 /
    // 500 = 0.02, and one with a side of 8 gets 1 instead of 1.25.
    SplrOptions o{std::min(10.0 / static_cast<double>(std::min(p.n, p.m)), 1.0), 0.001, 30, 3};
    // Clamped to [0, 1] and [0, inf); NaN passes through (the core reads it as 0).
    if (kwargs.contains("density"))
        o.density = std::max(std::min(real_option(kwargs["density"], "density"), 1.0), 0.0);
    if (kwargs.contains("shift")) {
        const double shift = real_option(kwargs["shift"], "shift");
        o.shift = shift < 0.0 ? 0.0 : shift;
    }
    if (kwargs.contains("sparsity_pattern_cycle"))
        o.sparsity_pattern_cycle = integer_option(kwargs["sparsity_pattern_cycle"], "sparsity_pattern_cycle");
    if (kwargs.contains("candidate_sinkhorn_iter"))
        o.candidate_sinkhorn_iter = integer_option(kwargs["candidate_sinkhorn_iter"], "candidate_sinkhorn_iter");
    // Tested after the overrides, so it covers the value actually used.
    if (o.sparsity_pattern_cycle < 1) throw std::runtime_error("sparsity_pattern_cycle must be at least 1");
    return o;
}

// The arrays are taken by value and moved into the dict, which hands over the references instead
// of adding new ones.
py::dict result_dict(int niter, py::object plan, py::object dual) {
    py::dict out;
    out["niter"] = niter;
    out["plan"] = std::move(plan);
    out["dual"] = std::move(dual);
    return out;
}

std::string problem_call(const char* name, const Problem& p) {
    return std::string(name) + " for a " + std::to_string(p.n) + " x " + std::to_string(p.m) + " problem";
}

// Computes row sums, column sums and <P, M> in a single pass over the plan. M may be null, which
// skips the costs and returns NaN. rows must hold n entries and cols m; neither needs
// initialising.
double plan_sums(const double* plan, const double* M, const Problem& p, double* rows, double* cols) {
    const size_t m = static_cast<size_t>(p.m);
    const bool parallel = static_cast<double>(p.n) * static_cast<double>(p.m) >= 262144.0;
#ifdef _OPENMP
    const int team = parallel ? omp_get_max_threads() : 1;
#else
    const int team = 1;
#endif
    // One block of m column sums per thread, because threads working on different rows add to the
    // same columns. If the runtime grants fewer threads than asked for, the unused blocks stay 0
    // and the final sum is still right.
    std::vector<double> partial(static_cast<size_t>(team) * m, 0.0);
    double value = 0.0;
#pragma omp parallel num_threads(team) if (parallel) reduction(+ : value)
    {
#ifdef _OPENMP
        double* c = partial.data() + static_cast<size_t>(omp_get_thread_num()) * m;
#else
        double* c = partial.data();
#endif
#pragma omp for schedule(static)
        for (int i = 0; i < p.n; ++i) {
            const double* row = plan + static_cast<size_t>(i) * m;
            double sum = 0.0, dot = 0.0;
            if (M != nullptr) {
                const double* cost = M + static_cast<size_t>(i) * m;
#pragma omp simd reduction(+ : sum, dot)
                for (size_t j = 0; j < m; ++j) {
                    sum += row[j];
                    c[j] += row[j];
                    // Skipping zero entries is more than a shortcut: 0 times a forbidden pair's
                    // +inf would be NaN and spoil the whole value.
                    dot += row[j] != 0.0 ? row[j] * cost[j] : 0.0;
                }
            } else {
#pragma omp simd reduction(+ : sum)
                for (size_t j = 0; j < m; ++j) {
                    sum += row[j];
                    c[j] += row[j];
                }
            }
            rows[i] = sum;
            value += dot;
        }
    }
    for (size_t j = 0; j < m; ++j) cols[j] = partial[j];
    for (int t = 1; t < team; ++t)
        for (size_t j = 0; j < m; ++j) cols[j] += partial[static_cast<size_t>(t) * m + j];
    return M != nullptr ? value : NAN;
}

// Returns ||P 1 - a|| + ||P^T 1 - b|| in Euclidean norms, over all rows and columns, including
// those without weight.
double full_marginal_error(const double* plan, const double* a, const double* b, const Problem& p) {
    std::vector<double> r(static_cast<size_t>(p.n)), c(static_cast<size_t>(p.m));
    plan_sums(plan, nullptr, p, r.data(), c.data());
    double rows = 0.0, cols = 0.0;
    for (int i = 0; i < p.n; ++i) rows += (r[i] - a[i]) * (r[i] - a[i]);
    for (int j = 0; j < p.m; ++j) cols += (c[j] - b[j]) * (c[j] - b[j]);
    return std::sqrt(rows) + std::sqrt(cols);
}

// A second opinion on a run that reported convergence: true when the returned plan's marginal
// error is far above what the tolerance allows. Example: SPLR with n + m = 100 and tol = 1e-6 gets
// test = (1 + 10) * 1e-6, so an error above about 2.2e-5 is denied.
bool marginals_deny(const Outcome& outcome, double tol, const double* a, const double* b, const Problem& p) {
    if (outcome.reason != StopReason::kConverged) return false;
    double sa = 0.0, sb = 0.0;
    for (int i = 0; i < p.n; ++i) sa += a[i];
    for (int j = 0; j < p.m; ++j) sb += b[j];
    const double terms = static_cast<double>(p.total());
    // Allows for rounding in the sums, growing with the number of terms and the mass. It keeps tol
    // = 0 or a tiny tol from denying a result that is as exact as doubles permit: for 100 terms
    // and unit masses it is about 3.6e-13.
    const double rounding = 8.0 * (terms + 2.0) * DBL_EPSILON * (sa + sb);
    // Only SPLR runs carry an info record, so the pointer doubles as the marker for the solver
    // used.
    const bool splr = outcome.info != nullptr;
    const double test = splr ? (1.0 + std::sqrt(terms)) * tol : tol;
    // The negated comparison makes a NaN marginal error count as denied.
    return !(outcome.marginal_error <= 2.0 * test + rounding);
}

void print_report(const char* name, const Problem& p, double reg, double tol, int max_iter, int niter,
                  const Outcome& outcome) {
    std::cout << name << " (CUDA implementation) completed" << std::endl;
    std::cout << "Input shape: [" << p.n << " x " << p.m << "]" << std::endl;
    std::cout << "Regularization parameter: " << reg << std::endl;
    std::cout << "Tolerance: " << tol << std::endl;
    std::cout << "Max iterations: " << max_iter << std::endl;
    std::cout << "Actual iterations: " << niter << std::endl;
    const SplrRunInfo* info = outcome.info;
    // At most one warning is printed, the most specific first; reaching max_iter is mentioned only
    // if nothing before it applies.
    if (outcome.reason == StopReason::kNonFiniteObjective && info != nullptr) {
        std::cout << "Warning: the objective is not finite at iteration " << info->non_finite_iteration
                  << "; returned the last iterate with a finite objective, ||grad|| = " << info->gnorm << std::endl;
    } else if (info != nullptr && info->stalled) {
        std::cout << "Warning: stopped at the precision limit, ||grad|| = " << info->gnorm << " above tol" << std::endl;
    } else if (outcome.denied) {
        std::cout << "Warning: stopped on its test, but the full marginal error is " << outcome.marginal_error
                  << ", far above tol" << std::endl;
    } else if (niter == max_iter) {
        std::cout << "Warning: Maximum iterations reached without convergence" << std::endl;
    }
}

// Issues at most one RuntimeWarning, and none for an ordinary stop, including one at max_iter.
// Requires the GIL.
void warn_about_outcome(const char* name, const Outcome& outcome, double tol) {
    const SplrRunInfo* info = outcome.info;
    std::ostringstream text;
    if (outcome.reason == StopReason::kNonFiniteObjective && info != nullptr) {
        text << name << ": the objective is not finite at iteration " << info->non_finite_iteration;
        if (info->non_finite_iteration > 0)
            text << "; the last iterate with a finite objective is returned, with gradient norm " << info->gnorm;
        else
            text << " (the start); the start is returned, with gradient norm " << info->gnorm;
        text << " (tol = " << tol << "): the costs are too large against reg for this run; use a larger reg or "
                "rescale M";
    } else if (info != nullptr && info->stalled) {
        text << name << ": the gradient norm stopped falling at " << info->gnorm << ", above tol = " << tol
             << ": its objective changes are lost in double-precision rounding, so no smaller tol can be reached "
                "for this problem; the best iterate found is returned";
    } else if (outcome.denied) {
        text << name << ": stopped on its test, but the full marginal error ||P 1 - a|| + ||P^T 1 - b|| of the "
                        "returned plan is "
             << outcome.marginal_error << ", far above tol = " << tol
             << ": the plan is not a solution to that precision; use a larger reg or rescale M";
    } else {
        return;
    }
    // A negative return means the user's warning filter turned the warning into an exception,
    // which is already pending and has to be passed on.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.str().c_str(), 1) < 0) throw py::error_already_set();
}

// ------------------------------------------------------ problem objects

namespace {

double read_lambda(const py::handle& value) {
    const double lambda = real_option(value, "unbalanced");
    // Infinity passes and NaN does not, as NaN > 0 is false.
    if (!(lambda > 0.0))
        throw py::value_error("unbalanced must hold weights > 0 (inf holds a marginal exactly), found " +
                              short_number(lambda));
    return lambda;
}

}  // namespace

// None keeps the default Marginals. One number, or a sequence with one entry, sets both sides; two
// entries set them separately, so (1, inf) relaxes only the first marginal.
Marginals read_marginals(const py::object& unbalanced) {
    Marginals marginals;
    if (unbalanced.is_none()) return marginals;
    // The ndim test recognises arrays without naming NumPy. A zero-dimensional array counts as a
    // single number, since it has no length to ask for.
    const bool pair = py::isinstance<py::tuple>(unbalanced) || py::isinstance<py::list>(unbalanced) ||
                      (py::hasattr(unbalanced, "ndim") && py::cast<int>(unbalanced.attr("ndim")) >= 1);
    if (!pair) {
        marginals.lambda_a = marginals.lambda_b = read_lambda(unbalanced);
        return marginals;
    }
    const py::ssize_t count = py::len(unbalanced);
    if (count != 1 && count != 2)
        throw py::value_error("unbalanced must be one weight or a pair (lambda_a, lambda_b), found " +
                              std::to_string(count) + " entries");
    marginals.lambda_a = read_lambda(unbalanced[py::int_(0)]);
    marginals.lambda_b = count == 2 ? read_lambda(unbalanced[py::int_(1)]) : marginals.lambda_a;
    return marginals;
}

// Inverse of read_marginals up to form: a single weight of 2 comes back as the pair (2, 2).
py::object marginals_object(const Marginals& marginals) {
    if (marginals.balanced()) return py::none();
    return py::make_tuple(marginals.lambda_a, marginals.lambda_b);
}

double read_full_tol(const py::object& full_tol) {
    // -1 stands for no full tolerance; it cannot clash with a given value, because negative ones
    // are refused below.
    if (full_tol.is_none()) return -1.0;
    const double value = real_option(full_tol, "full_tol");
    if (!(std::isfinite(value) && value >= 0.0))
        throw std::runtime_error("full_tol must be None or a finite number >= 0, found " + short_number(value));
    return value;
}

// Unknown names are rejected first, since read_splr_options only looks up the keys it knows and a
// misspelt option would otherwise be ignored silently.
SplrRunOptions read_run_options(const py::kwargs& kwargs, const Problem& p) {
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first);
        if (key != "density" && key != "shift" && key != "sparsity_pattern_cycle" && key != "candidate_sinkhorn_iter" &&
            key != "stored_plan_trials")
            throw py::type_error("run_splr() got an unexpected keyword argument '" + key + "'");
    }
    // The sinkhorn_splr options; stored_plan_trials is the problem's own.
    py::kwargs splr_kwargs;
    for (const auto& item : kwargs)
        if (py::str(item.first).cast<std::string>() != "stored_plan_trials") splr_kwargs[item.first] = item.second;
    const SplrOptions o = read_splr_options(splr_kwargs, p);
    SplrRunOptions options{o.density, o.shift, o.sparsity_pattern_cycle, o.candidate_sinkhorn_iter, 0};
    if (kwargs.contains("stored_plan_trials")) {
        const py::object flag = kwargs["stored_plan_trials"];
        // Only a real Python bool is accepted; 0, 1 and NumPy's bool scalar raise a TypeError.
        if (!py::isinstance<py::bool_>(flag))
            throw py::type_error("stored_plan_trials must be True or False, found " +
                                 py::str(py::type::of(flag).attr("__name__")).cast<std::string>());
        options.stored_plan_trials = flag.cast<bool>();
    }
    return options;
}

namespace {

const char* stop_name(StopReason reason) {
    switch (reason) {
        case StopReason::kConverged:
            return "converged";
        case StopReason::kMaxIter:
            return "max_iter";
        case StopReason::kStalled:
            return "stalled";
        case StopReason::kNonFiniteObjective:
            return "nonfinite_objective";
        case StopReason::kInterrupted:
            return "interrupted";
    }
    // Reached only by a value outside the enumerators above; it gives the function a result on
    // every path.
    return "max_iter";
}

}  // namespace

py::dict problem_info(const ProblemInfo& info, double error) {
    py::dict out;
    out["niter_bcd"] = info.niter_bcd;
    out["niter_splr"] = info.niter_splr;
    out["error"] = error;
    out["gnorm"] = info.gnorm;
    // Before the first run there is no reason to report, so stop is None rather than the name of a
    // default value.
    out["stop"] = info.ran ? py::object(py::str(stop_name(info.stop))) : py::object(py::none());
    // How much of the last SPLR run's work came from the stored plan.
    out["stored_plan_trials"] = info.splr.stored_plan_trials;
    out["stored_candidate_updates"] = info.splr.stored_candidate_updates;
    return out;
}

// Does nothing for runs other than SPLR. The Outcome is built with denied false, so only the
// non-finite objective and the stalled run can produce a warning here, not the marginal test.
void warn_after_run(const char* name, const ProblemInfo& info, bool splr, double tol) {
    if (!splr) return;
    Outcome outcome{info.stop, &info.splr, 0.0, false};
    warn_about_outcome(name, outcome, tol);
}

}  // namespace velmora::frontend
