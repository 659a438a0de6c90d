// Working device of the cuda target: the CUDA device of M, or the current
// CUDA device when M is elsewhere.
#include "python/torch/working_device.h"

#include <ATen/ATen.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include <limits>

namespace velmora::torch_frontend {

at::Device working_device(const at::Tensor& M) {
    return M.is_cuda() ? M.device() : at::Device(at::kCUDA);  // index -1: the current device
}

struct DeviceScope::State {
    explicit State(const at::Device& device) : guard(device) {}
    c10::cuda::CUDAGuard guard;
};

DeviceScope::DeviceScope(const at::Device& device) : state_(std::make_unique<State>(device)) {}
DeviceScope::~DeviceScope() = default;

void DeviceScope::wait_for_pytorch_stream() const {
    c10::cuda::getCurrentCUDAStream(state_->guard.current_device().index()).synchronize();
}

// The costs stay on the device: the scan runs as tensor reductions there and
// only their verdicts come to the host.
double check_costs(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, const at::Tensor&, const at::Tensor&,
                   const frontend::Problem&) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (M.isnan().logical_or_(M.eq(-inf)).any().item<bool>()) frontend::reject_bad_costs();
    const at::Tensor rows_weighted = a.gt(0.0), cols_weighted = b.gt(0.0);
    // Allowed pairs between a weighted row and a weighted column.
    at::Tensor allowed = M.ne(inf);
    allowed.logical_and_(rows_weighted.unsqueeze(1)).logical_and_(cols_weighted.unsqueeze(0));
    const bool rows_reached = allowed.any(1).logical_or_(rows_weighted.logical_not()).all().item<bool>();
    const bool cols_reached = allowed.any(0).logical_or_(cols_weighted.logical_not()).all().item<bool>();
    if (!rows_reached || !cols_reached) frontend::reject_unreachable();
    return M.abs().masked_fill_(allowed.logical_not(), 0.0).max().item<double>();
}

}  // namespace velmora::torch_frontend
