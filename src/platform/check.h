// Checked calls: a failing CUDA runtime or cuDSS call throws an exception
// whose text says where it failed (the file relative to the project root, and
// the line) and what failed:
//
//   CUDA Error at <file>:<line>: <error string>     velmora::CudaError
//   cuDSS Error at <file>:<line>: <status>          velmora::CudssError
//
// Both derive from std::runtime_error, which the bindings raise as a Python
// RuntimeError with that text. The caller's owned buffers free themselves as
// the exception unwinds. An error that loses the CUDA context (a kernel that
// faulted) leaves every later call failing too, so its text adds that the
// process must be restarted.
//
// Destructors must not throw: they check with the _NOTHROW forms, which print
// the same text to stderr and carry on.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#if defined(VELMORA_TARGET_CUDA)
#include <cuda_runtime.h>
#else
#include "platform/host_runtime.h"
#endif

#ifndef VELMORA_SOURCE_ROOT
#define VELMORA_SOURCE_ROOT ""
#endif

namespace velmora {

class CudaError : public std::runtime_error {
public:
    CudaError(const std::string& what, cudaError_t code, bool sticky)
        : std::runtime_error(what), code_(code), sticky_(sticky) {}
    cudaError_t code() const { return code_; }
    // The context is lost: nothing on this device works until the process restarts.
    bool sticky() const { return sticky_; }

private:
    cudaError_t code_;
    bool sticky_;
};

class CudssError : public std::runtime_error {
public:
    CudssError(const std::string& what, int status) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

namespace check_detail {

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

// Errors after which the context cannot be used any more (a kernel faulted,
// or was killed): every later call of the process returns them again.
inline bool is_sticky(cudaError_t err) {
    switch (err) {
        case cudaErrorIllegalAddress:
        case cudaErrorLaunchTimeout:
        case cudaErrorAssert:
        case cudaErrorHardwareStackError:
        case cudaErrorIllegalInstruction:
        case cudaErrorMisalignedAddress:
        case cudaErrorInvalidAddressSpace:
        case cudaErrorInvalidPc:
        case cudaErrorLaunchFailure:
            return true;
        default:
            return false;
    }
}

inline constexpr const char* kStickyNote =
    " (the CUDA context is lost: restart the process to use the GPU again)";

inline std::string cuda_error_text(const char* file, int line, cudaError_t err) {
    std::string text = std::string("CUDA Error at ") + file + ":" + std::to_string(line) + ": " +
                       cudaGetErrorString(err);
    if (is_sticky(err)) text += kStickyNote;
    return text;
}

inline std::string cudss_error_text(const char* file, int line, int status) {
    return std::string("cuDSS Error at ") + file + ":" + std::to_string(line) + ": " + std::to_string(status);
}

// A failed call also leaves its error as the thread's last error, which the
// next launch check would read and report as its own: it is taken here.
[[noreturn]] inline void throw_cuda_error(const char* file, int line, cudaError_t err) {
    (void)cudaGetLastError();
    throw CudaError(cuda_error_text(file, line, err), err, is_sticky(err));
}

[[noreturn]] inline void throw_cudss_error(const char* file, int line, int status) {
    throw CudssError(cudss_error_text(file, line, status), status);
}

// Where an exception cannot go (destructors): the same text on stderr,
// without allocating.
inline void log_cuda_error(const char* file, int line, cudaError_t err) noexcept {
    (void)cudaGetLastError();
    std::fprintf(stderr, "CUDA Error at %s:%d: %s%s\n", file, line, cudaGetErrorString(err),
                 is_sticky(err) ? kStickyNote : "");
    std::fflush(stderr);
}

inline void log_cudss_error(const char* file, int line, int status) noexcept {
    std::fprintf(stderr, "cuDSS Error at %s:%d: %d\n", file, line, status);
    std::fflush(stderr);
}

}  // namespace check_detail
}  // namespace velmora

#define VELMORA_CHECK_FILE velmora::check_detail::project_relative(__FILE__)

#define CUDA_CHECK(call)                                                                            \
    do {                                                                                            \
        const cudaError_t velmora_err_ = (call);                                                    \
        if (velmora_err_ != cudaSuccess)                                                            \
            velmora::check_detail::throw_cuda_error(VELMORA_CHECK_FILE, __LINE__, velmora_err_);    \
    } while (0)

#define CUDSS_CHECK(call)                                                                           \
    do {                                                                                            \
        const int velmora_status_ = static_cast<int>(call);                                         \
        if (velmora_status_ != 0)                                                                   \
            velmora::check_detail::throw_cudss_error(VELMORA_CHECK_FILE, __LINE__, velmora_status_); \
    } while (0)

#define CUDA_CHECK_NOTHROW(call)                                                                    \
    do {                                                                                            \
        const cudaError_t velmora_err_ = (call);                                                    \
        if (velmora_err_ != cudaSuccess)                                                            \
            velmora::check_detail::log_cuda_error(VELMORA_CHECK_FILE, __LINE__, velmora_err_);      \
    } while (0)

#define CUDSS_CHECK_NOTHROW(call)                                                                   \
    do {                                                                                            \
        const int velmora_status_ = static_cast<int>(call);                                         \
        if (velmora_status_ != 0)                                                                   \
            velmora::check_detail::log_cudss_error(VELMORA_CHECK_FILE, __LINE__, velmora_status_);  \
    } while (0)
