// Checked calls: a failing CUDA runtime or cuDSS call reports where it failed
// (the file relative to the project root, and the line) and ends the process
// with status 1 (nothing is released on that path).
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef VELMORA_SOURCE_ROOT
#define VELMORA_SOURCE_ROOT ""
#endif

namespace velmora::check_detail {

// `file` without the project root in front, or as it is when it lies elsewhere.
constexpr const char* project_relative(const char* file) {
    const char* root = VELMORA_SOURCE_ROOT;
    const char* rest = file;
    while (*root != '\0' && *rest == *root) {
        ++root;
        ++rest;
    }
    return *root == '\0' ? rest : file;
}

}  // namespace velmora::check_detail

#define VELMORA_CHECK_FILE velmora::check_detail::project_relative(__FILE__)

#define CUDA_CHECK(call)                                                                    \
    do {                                                                                    \
        cudaError_t velmora_err_ = (call);                                                  \
        if (velmora_err_ != cudaSuccess) {                                                  \
            std::fprintf(stderr, "CUDA Error at %s:%d: %s\n", VELMORA_CHECK_FILE, __LINE__, \
                         cudaGetErrorString(velmora_err_));                                 \
            std::fflush(stderr);                                                            \
            std::exit(1);                                                                   \
        }                                                                                   \
    } while (0)

#define CUDSS_CHECK(call)                                                                                      \
    do {                                                                                                       \
        int velmora_status_ = static_cast<int>(call);                                                          \
        if (velmora_status_ != 0) {                                                                            \
            std::fprintf(stderr, "cuDSS Error at %s:%d: %d\n", VELMORA_CHECK_FILE, __LINE__, velmora_status_); \
            std::fflush(stderr);                                                                               \
            std::exit(1);                                                                                      \
        }                                                                                                      \
    } while (0)
