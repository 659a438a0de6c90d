// Working device of the cuda target: the CUDA device of M, or the current
// CUDA device when M is elsewhere.
#include "python/torch/working_device.h"

#include <ATen/ATen.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include <limits>

#include "platform/check.h"
#include "platform/platform.h"

namespace velmora::torch_frontend {

at::Device working_device(const at::Tensor& M) {
    return M.is_cuda() ? M.device() : at::Device(at::kCUDA);  // index -1: the current device
}

struct DeviceScope::State {
    explicit State(const at::Device& device) : guard(device) {}
    ~State() {
        if (event_ != nullptr) (void)cudaEventDestroy(event_);
    }
    cudaStream_t pytorch_stream() const {
        return c10::cuda::getCurrentCUDAStream(guard.current_device().index()).stream();
    }
    // Made on first use, once the call's tensors are on the device: a scope
    // that only checks inputs needs none.
    cudaEvent_t event() {
        if (event_ == nullptr) CUDA_CHECK(cudaEventCreateWithFlags(&event_, cudaEventDisableTiming));
        return event_;
    }
    c10::cuda::CUDAGuard guard;

private:
    cudaEvent_t event_ = nullptr;
};

DeviceScope::DeviceScope(const at::Device& device) : state_(std::make_unique<State>(device)) {}
DeviceScope::~DeviceScope() = default;

// The core queues its work on the legacy stream and on the per-thread
// stream: each waits on the device for PyTorch's current stream, which may be
// any stream of the caller's (torch.cuda.stream), with no wait on the host.
void DeviceScope::wait_for_pytorch_stream() const {
    CUDA_CHECK(cudaEventRecord(state_->event(), state_->pytorch_stream()));
    CUDA_CHECK(cudaStreamWaitEvent(cudaStreamLegacy, state_->event(), 0));
    CUDA_CHECK(cudaStreamWaitEvent(cudaStreamPerThread, state_->event(), 0));
}

void DeviceScope::hand_over_to_pytorch_stream() const {
    // The per-thread stream's end is carried into the legacy stream, whose
    // end PyTorch's stream then waits for.
    CUDA_CHECK(cudaEventRecord(state_->event(), cudaStreamPerThread));
    CUDA_CHECK(cudaStreamWaitEvent(cudaStreamLegacy, state_->event(), 0));
    CUDA_CHECK(cudaEventRecord(state_->event(), cudaStreamLegacy));
    CUDA_CHECK(cudaStreamWaitEvent(state_->pytorch_stream(), state_->event(), 0));
}

namespace {

void* pytorch_allocate(size_t bytes) {
    try {
        return c10::cuda::CUDACachingAllocator::raw_alloc(bytes);
    } catch (const c10::Error&) {  // out of memory: the core reports it as cudaMalloc's failure
        return nullptr;
    }
}

void pytorch_release(void* block) {
    // cudaFree waits for the device's work on a block, and the core relies on
    // it; the cache would hand the block out again at once.
    (void)cudaDeviceSynchronize();
    c10::cuda::CUDACachingAllocator::raw_delete(block);
}

const DeviceAllocator kPytorchAllocator{&pytorch_allocate, &pytorch_release};

double pytorch_cached_free_bytes() {
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) return 0.0;
    const auto stats = c10::cuda::CUDACachingAllocator::getDeviceStats(static_cast<c10::DeviceIndex>(device));
    const auto all = static_cast<size_t>(c10::CachingAllocator::StatType::AGGREGATE);
    return static_cast<double>(stats.reserved_bytes[all].current - stats.allocated_bytes[all].current);
}

}  // namespace

void use_pytorch_allocator() {
    set_device_allocator(&kPytorchAllocator);
    frontend::set_cached_device_bytes(&pytorch_cached_free_bytes);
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
