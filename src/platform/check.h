// Checked calls: a failing CUDA runtime or cuDSS call reports where it failed
// and ends the process with status 1 (nothing is released on that path).
#pragma once

#include <cstdio>
#include <cstdlib>

#define CUDA_CHECK(call)                                                                        \
    do {                                                                                        \
        cudaError_t velmora_err_ = (call);                                                      \
        if (velmora_err_ != cudaSuccess) {                                                      \
            std::fprintf(stderr, "CUDA Error at %s:%d: %s\n", __FILE__, __LINE__,               \
                         cudaGetErrorString(velmora_err_));                                     \
            std::fflush(stderr);                                                                \
            std::exit(1);                                                                       \
        }                                                                                       \
    } while (0)

#define CUDSS_CHECK(call)                                                                       \
    do {                                                                                        \
        int velmora_status_ = static_cast<int>(call);                                           \
        if (velmora_status_ != 0) {                                                             \
            std::fprintf(stderr, "cuDSS Error at %s:%d: %d\n", __FILE__, __LINE__, velmora_status_); \
            std::fflush(stderr);                                                                \
            std::exit(1);                                                                       \
        }                                                                                       \
    } while (0)
