// A launch as `kernel<<<...>>>` makes it: an error is recorded for
// cudaGetLastError and the caller goes on. The tests of the emulator's launch
// errors need that; velmora::launch_kernel checks the launch and ends the
// process instead.
#pragma once

#include "platform/platform.h"

template <typename... Params, typename... Args>
void raw_launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream,
                Args&&... args) {
    velmora::emu::launch(velmora::emu::KernelId{reinterpret_cast<const void*>(kernel), nullptr}, grid, block,
                         dynamic_shared_bytes, stream, [kernel, ... a = static_cast<Params>(args)]() { kernel(a...); });
}
