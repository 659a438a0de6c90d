// Between the memory-access instrumentation (race_check.cpp), the executor
// (emulator.cpp) and the memory-transaction model (traffic.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace velmora::emu::detail {

// Whether the model is on (set_traffic_model, or VELMORA_EMU_TRAFFIC=1).
extern std::atomic<bool> g_traffic_on;

// A plain load or store of the running fiber at instruction `pc`; accesses
// outside global memory or outside a kernel are ignored.
void traffic_access(const void* pc, const void* address, size_t size);
// The running OS thread has finished a block, then a grid.
void traffic_block_done();
void traffic_grid_done(const std::string& kernel);

}  // namespace velmora::emu::detail
