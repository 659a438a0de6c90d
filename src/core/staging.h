// Copies between pageable host memory and device memory through two small
// page-locked buffers used in turn: a copy from pageable memory cannot be
// asynchronous and runs at a fraction of the bus speed, so the host fills
// (or empties) one buffer while the device copies the other. Both return
// when the copy is complete.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace velmora {

void copy_to_device_staged(void* device_dst, const void* host_src, size_t bytes, cudaStream_t stream);
void copy_to_host_staged(void* host_dst, const void* device_src, size_t bytes, cudaStream_t stream);

}  // namespace velmora
