// CUDA errors inside the drivers: they throw velmora::CudaError instead of
// ending the process, everything the call holds is freed on the way out
// (device and page-locked memory, streams), and the next call gives the same
// result as a call that never met an error. Errors are injected by the
// runtime layer: an allocation that fails as out of memory (host and
// emulated), and launches that fail (emulated), among them launches on the
// SPLR candidate thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/problem.h"
#include "platform/check.h"
#include "platform/platform.h"
#include "sinkhorn_splr.h"
#include "solvers.h"

namespace {

struct Problem {
    int n, m;
    std::vector<double> M, a, b;
};

Problem make_problem(int n, int m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Problem p{n, m, std::vector<double>(static_cast<size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
    for (double& c : p.M) c = u(rng);
    auto weights = [&](std::vector<double>& w) {
        double s = 0.0;
        for (double& v : w) s += (v = 0.2 + u(rng));
        for (double& v : w) v /= s;
    };
    weights(p.a);
    weights(p.b);
    return p;
}

struct Result {
    int niter = -1;
    std::vector<double> plan, dual;
    bool operator==(const Result& o) const = default;
};

struct Held {
    long long device = 0, pinned = 0, allocations = 0;
    int streams = 0;
};

Held held() {
    velmora::AllocationCounts c;
    EXPECT_TRUE(velmora::allocation_counts(&c));
    return Held{c.device_live, c.pinned_live, c.device_allocs + c.pinned_allocs,
                velmora::host_runtime::live_stream_count()};
}

// Ends an injection on every way out of a test.
class AllocationFailure {
public:
    explicit AllocationFailure(long long after) { velmora::host_runtime::fail_allocation_after(after); }
    ~AllocationFailure() { velmora::host_runtime::fail_allocation_after(-1); }
};

const Problem& problem() {
    static const Problem p = make_problem(14, 11, 5);
    return p;
}
constexpr double kReg = 0.05;

Result splr(int candidate) {
    const Problem& p = problem();
    Result r;
    r.plan.assign(p.M.size(), std::numeric_limits<double>::quiet_NaN());
    r.dual.assign(static_cast<size_t>(p.n + p.m), std::numeric_limits<double>::quiet_NaN());
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), kReg, 40, 1e-10, p.n, p.m, &r.niter, 1.0,
                       0.001, 3, candidate, 0, nullptr, r.dual.data(), false, false);
    return r;
}

Result bcd() {
    const Problem& p = problem();
    Result r;
    r.plan.assign(p.M.size(), std::numeric_limits<double>::quiet_NaN());
    r.dual.assign(static_cast<size_t>(p.n + p.m), std::numeric_limits<double>::quiet_NaN());
    cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), kReg, 200, 1e-12, p.n, p.m, &r.niter,
                      nullptr, r.dual.data(), false, false);
    return r;
}

// A problem object made once, then a BCD and an SPLR run on it.
Result problem_runs() {
    const Problem& p = problem();
    velmora::TransportProblem t(velmora::DenseCosts{p.M.data(), false}, p.a.data(), p.b.data(), kReg, p.n, p.m);
    t.run_bcd(5, 1e-12);
    t.run_splr(10, 1e-10, SplrRunOptions{1.0, 0.001, 3, 3, 0});
    Result r;
    r.niter = t.info().niter_bcd * 1000 + t.info().niter_splr;
    r.dual.resize(static_cast<size_t>(p.n + p.m));
    t.dual(r.dual.data(), false);
    const double* plan = t.plan();
    r.plan.resize(p.M.size());
    cudaMemcpy(r.plan.data(), plan, r.plan.size() * sizeof(double), cudaMemcpyDeviceToHost);
    return r;
}

struct Call {
    const char* name;
    Result (*run)();
};

Result splr_fixed_candidate() { return splr(3); }

const Call kCalls[] = {
    {"splr_fixed_candidate", &splr_fixed_candidate},
    {"bcd", &bcd},
    {"problem", &problem_runs},
};

class OutOfMemory : public ::testing::TestWithParam<Call> {};

// Every allocation of the call in turn fails: each failure throws the checked
// call's text, leaves nothing held, and the next call is unharmed.
TEST_P(OutOfMemory, AtEveryAllocationTheCallThrowsAndHoldsNothing) {
    const Call& call = GetParam();
    const Held start = held();
    const Result reference = call.run();
    const long long allocations = held().allocations - start.allocations;
    ASSERT_GT(allocations, 2) << call.name;
    for (long long k = 0; k < allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        const Held before = held();
        {
            AllocationFailure failure(k);
            try {
                call.run();
                ADD_FAILURE() << "the call returned";
            } catch (const velmora::CudaError& e) {
                EXPECT_EQ(e.code(), cudaErrorMemoryAllocation);
                EXPECT_FALSE(e.sticky());
                const std::string text = e.what();
                EXPECT_EQ(text.rfind("CUDA Error at src/", 0), 0u) << text;
                EXPECT_NE(text.find(": out of memory"), std::string::npos) << text;
                EXPECT_EQ(text.find("restart"), std::string::npos) << text;
            }
        }
        const Held after = held();
        EXPECT_EQ(after.device, before.device);
        EXPECT_EQ(after.pinned, before.pinned);
        EXPECT_EQ(after.streams, before.streams);
        EXPECT_TRUE(call.run() == reference);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, OutOfMemory, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<Call>& p) { return std::string(p.param.name); });

// An exception between the candidate's start and its join (here: the solver
// object goes out of scope with a signalled candidate sweeping) must not
// destroy a joinable thread, nor free what the candidate uses under it.
TEST(CandidateTeardown, ASolverGoneWhileItsCandidateSweepsJoinsItFirst) {
    const Problem& p = problem();
    const Held before = held();
    for (int k = 0; k < 3; ++k) {
        SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), kReg, p.n, p.m, 20, false);
        splr_start_from_zero(s);
        s.start_candidate(-1);
        ASSERT_TRUE(s.sinkhorn_thread.joinable());
    }
    const Held after = held();
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.pinned, before.pinned);
    EXPECT_EQ(after.streams, before.streams);
}

#if defined(VELMORA_TARGET_EMULATED)

class FailingLaunches {
public:
    FailingLaunches(std::vector<std::string> kernels, bool sticky) {
        std::vector<std::string> previous;
        velmora::fail_launches(std::move(kernels), sticky, &previous);
    }
    ~FailingLaunches() {
        std::vector<std::string> previous;
        velmora::fail_launches({}, false, &previous);
    }
};

// The beta update runs only on the candidate thread in an SPLR run: its
// error is caught there and thrown by join_candidate, after the join.
TEST(CandidateErrors, ALaunchFailureOnTheCandidateThreadIsThrownAfterTheJoin) {
    const Problem& p = problem();
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), kReg, p.n, p.m, 20, false);
    splr_start_from_zero(s);
    for (const int mode : {2, -1}) {
        SCOPED_TRACE(mode);
        {
            FailingLaunches failing({"optimal_beta_kernel"}, false);
            s.start_candidate(mode);
            try {
                s.join_candidate();
                ADD_FAILURE() << "the candidate's error was lost";
            } catch (const velmora::CudaError& e) {
                EXPECT_EQ(e.code(), cudaErrorNoKernelImageForDevice);
                EXPECT_EQ(std::string(e.what()).rfind("CUDA Error at src/cuda/sinkhorn_bcd_kernel.cu:", 0), 0u)
                    << e.what();
            }
            EXPECT_FALSE(s.sinkhorn_thread.joinable());
        }
        // Thrown once: the next candidate of the same solver runs.
        s.start_candidate(2);
        EXPECT_NO_THROW(s.join_candidate());
        EXPECT_TRUE(std::isfinite(s.objfn_bcd));
    }
}

// A signalled candidate may be stopped before its first sweep, so only fixed
// sweeps are sure to meet the failure in a whole run.
TEST(CandidateErrors, SplrRunWithAFailingCandidateThrowsAndHoldsNothing) {
    const Result reference = splr(3);
    for (const int candidate : {1, 3}) {
        SCOPED_TRACE(candidate);
        const Held before = held();
        {
            FailingLaunches failing({"optimal_beta_kernel"}, false);
            EXPECT_THROW(splr(candidate), velmora::CudaError);
        }
        const Held after = held();
        EXPECT_EQ(after.device, before.device);
        EXPECT_EQ(after.pinned, before.pinned);
        EXPECT_EQ(after.streams, before.streams);
    }
    EXPECT_TRUE(splr(3) == reference);
}

// The direction's scaling fails on the driver's thread between the
// candidate's start and its join: the run unwinds through the join.
TEST(CandidateErrors, ADriverErrorWhileTheCandidateRunsLeavesThroughTheJoin) {
    for (const int candidate : {3, -1}) {
        SCOPED_TRACE(candidate);
        const Held before = held();
        {
            FailingLaunches failing({"compute_scaling_inplace_kernel"}, false);
            try {
                splr(candidate);
                ADD_FAILURE() << "the call returned";
            } catch (const velmora::CudaError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("CUDA Error at src/cuda/utils.cu:", 0), 0u) << e.what();
            }
        }
        const Held after = held();
        EXPECT_EQ(after.device, before.device);
        EXPECT_EQ(after.pinned, before.pinned);
        EXPECT_EQ(after.streams, before.streams);
    }
}

// Errors that lose the context say that the process must restart.
TEST(CandidateErrors, AStickyErrorAsksForARestart) {
    FailingLaunches failing({"optimal_alpha_kernel"}, true);
    try {
        bcd();
        ADD_FAILURE() << "the call returned";
    } catch (const velmora::CudaError& e) {
        EXPECT_TRUE(e.sticky());
        EXPECT_EQ(e.code(), cudaErrorLaunchFailure);
        const std::string text = e.what();
        EXPECT_NE(text.find(": unspecified launch failure (the CUDA context is lost: restart the process"),
                  std::string::npos)
            << text;
    }
}

#endif

}  // namespace
