// Owned device and page-locked memory for the drivers: each buffer frees
// itself on every way out of its scope, an exception included. A failing
// allocation or release ends the process through the checked-call report.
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
    void release() {
        if (data_ != nullptr) CUDA_CHECK(device_free(data_));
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
        if (data_ != nullptr) CUDA_CHECK(cudaFreeHost(data_));
    }
    MappedHostArray(const MappedHostArray&) = delete;
    MappedHostArray& operator=(const MappedHostArray&) = delete;

    double* get() const { return data_; }

private:
    double* data_ = nullptr;
};

}  // namespace velmora
