// Device-wide inclusive prefix sum, on a stream, with CUB's calling
// convention (size query with a null temporary pointer, then the call):
//
//   inclusive_sum(temp, temp_bytes, in, out, num_items, stream)
//   out[i] = in[0] + ... + in[i]
//
// Under nvcc: cub::DeviceScan::InclusiveSum. Elsewhere: a loop (in and out
// may be the same array), stream work of the host runtime layer: queued on
// the stream on the emulated target, run at once on the host target.
// Returns a CUDA error code.
#pragma once

#include <cstdint>

#include "platform/platform.h"

#if defined(VELMORA_TARGET_CUDA) && !defined(__CUDACC__)
#error "platform/algorithms/scan.h runs on device memory on the cuda target: include it from .cu files only"
#endif

#if defined(__CUDACC__)
#include <cub/device/device_scan.cuh>
#endif

namespace velmora {

#if defined(__CUDACC__)

template <typename T, typename NumItems>
cudaError_t inclusive_sum(void* temp, size_t& temp_bytes, const T* in, T* out, NumItems num_items,
                          cudaStream_t stream) {
    return cub::DeviceScan::InclusiveSum(temp, temp_bytes, in, out, num_items, stream);
}

#else

template <typename T, typename NumItems>
cudaError_t inclusive_sum(void* temp, size_t& temp_bytes, const T* in, T* out, NumItems num_items,
                          cudaStream_t stream) {
    // Never 0 bytes: a null allocation would turn the real call into a query.
    if (temp == nullptr) {
        temp_bytes = 1;
        return cudaSuccess;
    }
    return host_runtime::submit(stream, [in, out, num_items] {
        T running{};
        for (NumItems i = 0; i < num_items; ++i) {
            running += in[i];
            out[i] = running;
        }
    });
}

#endif

}  // namespace velmora
