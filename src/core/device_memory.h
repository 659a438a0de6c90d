// Owned device and page-locked memory, streams and events for the drivers:
// each frees itself on every way out of its scope, an exception included. A
// failing allocation or creation throws velmora::CudaError (platform/check.h);
// a failing release is reported on stderr and passed over, since it happens
// in a destructor, often while another error unwinds.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/check.h"
#include "platform/platform.h"

namespace velmora {

// `count` elements of T in device memory (none for count 0).
template <typename T>
class DeviceArray {
public:
    DeviceArray() = default;
    explicit DeviceArray(size_t count) {
        if (count == 0) return;
        void* p = nullptr;
        CUDA_CHECK(device_malloc(&p, count * sizeof(T)));
        data_ = static_cast<T*>(p);
    }
    ~DeviceArray() { release(); }
    DeviceArray(DeviceArray&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    DeviceArray& operator=(DeviceArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    T* get() const { return data_; }

private:
    void release() noexcept {
        if (data_ != nullptr) CUDA_CHECK_NOTHROW(device_free(data_));
        data_ = nullptr;
    }
    T* data_ = nullptr;
};

// `count` doubles of page-locked host memory mapped into the device's
// address space (the per-block partials that kernels write for the host).
class MappedHostArray {
public:
    explicit MappedHostArray(size_t count) {
        void* p = nullptr;
        CUDA_CHECK(cudaHostAlloc(&p, count * sizeof(double), cudaHostAllocMapped));
        data_ = static_cast<double*>(p);
    }
    ~MappedHostArray() {
        if (data_ != nullptr) CUDA_CHECK_NOTHROW(cudaFreeHost(data_));
    }
    MappedHostArray(const MappedHostArray&) = delete;
    MappedHostArray& operator=(const MappedHostArray&) = delete;

    double* get() const { return data_; }

private:
    double* data_ = nullptr;
};

// A stream of the current device, created with `flags`. The destructor waits
// for the stream's work before destroying it.
class OwnedStream {
public:
    explicit OwnedStream(unsigned int flags) { CUDA_CHECK(cudaStreamCreateWithFlags(&stream_, flags)); }
    ~OwnedStream() {
        CUDA_CHECK_NOTHROW(cudaStreamSynchronize(stream_));
        CUDA_CHECK_NOTHROW(cudaStreamDestroy(stream_));
    }
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;

    cudaStream_t get() const { return stream_; }

private:
    cudaStream_t stream_ = nullptr;
};

class OwnedEvent {
public:
    explicit OwnedEvent(unsigned int flags) { CUDA_CHECK(cudaEventCreateWithFlags(&event_, flags)); }
    ~OwnedEvent() { CUDA_CHECK_NOTHROW(cudaEventDestroy(event_)); }
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;

    cudaEvent_t get() const { return event_; }

private:
    cudaEvent_t event_ = nullptr;
};

}  // namespace velmora
