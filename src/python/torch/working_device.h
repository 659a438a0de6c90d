// The working device of the PyTorch front-ends: where the tensors handed to
// the core live, defined once per target (cpu/working_device.cpp for host and
// emulated, cuda/working_device.cpp for cuda; the build picks one). The
// front-ends themselves make no other distinction between targets.
//
//   cuda            the CUDA device of M, or the current CUDA device when M is
//                   elsewhere; a device guard makes it current for the call,
//                   and the core's streams wait for PyTorch's current stream
//                   on it before the core reads the tensors (and that stream
//                   for the core's streams before PyTorch reads the results)
//   host, emulated  the CPU: host memory is the core's device memory there,
//                   so CPU tensors are handed over in place
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <memory>

#include "python/frontend_common.h"

namespace velmora::torch_frontend {

// The device the inputs are converted to for a call with cost matrix M. A
// CUDA device may carry index -1: the current device.
at::Device working_device(const at::Tensor& M);

// The working device held for the length of a call.
class DeviceScope {
public:
    // On cuda: makes `device` current (index -1 keeps the current one) and
    // restores the previous current device when the scope ends, normally or
    // by an exception. Elsewhere: nothing.
    explicit DeviceScope(const at::Device& device);
    ~DeviceScope();
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

    // Waits for the work PyTorch has queued on its current stream of the
    // device (the conversions of this call, and whatever the caller's own
    // kernels still write into the inputs): the core runs on streams of its
    // own and must see complete tensors. Nothing to wait for on the CPU.
    void wait_for_pytorch_stream() const;
    // After the core: work PyTorch queues next on its current stream waits
    // for what the core queued on its own streams (the results). Nothing to
    // order on the CPU.
    void hand_over_to_pytorch_stream() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Called once as the module loads. On cuda: the core's device memory comes
// from PyTorch's caching allocator from then on (platform/device_allocator.h),
// and the memory check counts the blocks PyTorch holds in its cache as free.
// Elsewhere nothing changes: host memory serves the core, as before.
void use_pytorch_allocator();

// check_costs of frontend_common for M (contiguous float64 on the working
// device) with weights a, b given on the working device and, as a_host,
// b_host, in host memory. Raises the same errors in the same order, and
// returns the largest |M| over the allowed pairs of the support.
double check_costs(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, const at::Tensor& a_host,
                   const at::Tensor& b_host, const frontend::Problem& p);

}  // namespace velmora::torch_frontend
