// The SPLR search direction: the sparse Cholesky solve of the Hessian model,
// with the rank-two correction, queued on chol.stream.
#include <cstddef>
#include <iostream>

#include "core/splr_report.h"
#include "low_rank_kernel.h"
#include "platform/check.h"
#include "sinkhorn_splr.h"
#include "utils.h"

using velmora::ProfileRange;
using velmora::splr::kBar;
using velmora::splr::kClosingRule;
using velmora::splr::PhaseClock;
using velmora::splr::rule;

void SPLRSolver::compute_search_direc(size_t nnz, double ys, bool low_rank, bool analyze, int verbose) {
    ProfileRange range("compute_search_direc");
    PhaseClock phase(verbose > 2);
    phase.start();

    const int rows = static_cast<int>(Hsize);
    const int columns = low_rank ? 2 : 1;
    // The pattern, values and right-hand sides come from the driver's stream.
    CUDA_CHECK(cudaEventRecord(driver_ready, cudaStreamPerThread));
    CUDA_CHECK(cudaStreamWaitEvent(chol.stream, driver_ready, 0));
    chol.set_A(csr_val, csr_colind, csr_rowptr, rows, nnz);
    chol.set_b(rhs, rows, columns);
    chol.set_x(sol, rows, columns);

    if (analyze) {
        {
            ProfileRange reorder_range("reorder");
            chol.reorder();
        }
        phase.end("reorder");
        // A signalled candidate has had the ordering phase to sweep; stop it
        // now. A fixed-sweep candidate (flag already true) keeps running.
        // What the candidate threw waits for join_candidate.
        if (!sinkhorn_stop.exchange(true) && sinkhorn_thread.joinable()) sinkhorn_thread.join();
        {
            ProfileRange symfac_range("sym_fac");
            chol.symfac();
        }
        phase.end("symfac");
    }
    chol.factorize();
    phase.end("factorize");
    chol.solve_async();
    // The correction's dot products are queued behind the solve, so that the
    // status read, a wait, also reads them.
    if (low_rank) launch_low_rank_search_direc_dots(direc, sol_y, grad, y_vec, s_vec, rows, host_partials, chol.stream);
    const bool solved = chol.check_solution();
    phase.end("solve");
    if (low_rank) {
        if (solved) {
            finish_low_rank_search_direc(direc, sol_y, s_vec, ys, reg, rows, host_partials, chol.stream);
        } else {
            // The solution became NaN after the dot products: take them again.
            launch_low_rank_search_direc(direc, sol_y, grad, y_vec, s_vec, ys, reg, rows, host_partials, chol.stream);
        }
    }
    phase.end("low_rank");
    compute_scaling_inplace_cuda(-reg, direc, rows, chol.stream);
    CUDA_CHECK(cudaEventRecord(direc_ready, chol.stream));
    phase.end("scaling");

    if (verbose > 2) {
        std::cout << rule("[search_direc_timing]") << std::endl;
        std::cout << kBar << "reorder = " << phase("reorder") << ", symfac = " << phase("symfac") << std::endl;
        std::cout << kBar << "factorize = " << phase("factorize") << ", solve = " << phase("solve") << std::endl;
        std::cout << kBar << "low_rank = " << phase("low_rank") << ", scaling = " << phase("scaling") << std::endl;
        std::cout << kClosingRule << std::endl;
    }
}
