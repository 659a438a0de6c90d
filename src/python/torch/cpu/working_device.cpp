// Working device of the host and emulated targets: the CPU. Their runtime
// layer serves device memory from host memory, so a CPU tensor's data is
// handed to the core as device memory, in place.
#include "python/torch/working_device.h"

namespace velmora::torch_frontend {

at::Device working_device(const at::Tensor&) { return at::Device(at::kCPU); }

// Nothing to hold: the CPU is always the current device, and PyTorch's CPU
// operations have finished when they return.
struct DeviceScope::State {};

DeviceScope::DeviceScope(const at::Device&) {}
DeviceScope::~DeviceScope() = default;
void DeviceScope::wait_for_pytorch_stream() const {}
void DeviceScope::hand_over_to_pytorch_stream() const {}

void use_pytorch_allocator() {}

double check_costs(const at::Tensor& M, const at::Tensor&, const at::Tensor&, const at::Tensor& a_host,
                   const at::Tensor& b_host, const frontend::Problem& p) {
    return frontend::check_costs(M.const_data_ptr<double>(), a_host.const_data_ptr<double>(),
                                 b_host.const_data_ptr<double>(), p);
}

}  // namespace velmora::torch_frontend
