#include "core/staging.h"

#include <cstring>

#include "platform/check.h"

namespace velmora {

namespace {

// Below this size a plain synchronous copy costs less than setting up.
constexpr size_t kStagingThreshold = size_t(1) << 20;
// A 10 MiB copy goes as chunks of 4, 4 and 2 MiB through buffers 0, 1 and 0.
constexpr size_t kChunkBytes = size_t(4) << 20;

// Two page-locked chunks and an event each, marking when the device is done
// with that chunk.
class StagingBuffers {
public:
    StagingBuffers() {
        try {
            for (int k = 0; k < 2; ++k) {
                CUDA_CHECK(cudaHostAlloc(&chunk_[k], kChunkBytes, cudaHostAllocDefault));
                CUDA_CHECK(cudaEventCreateWithFlags(&done_[k], cudaEventDisableTiming));
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~StagingBuffers() { release(); }
    StagingBuffers(const StagingBuffers&) = delete;
    StagingBuffers& operator=(const StagingBuffers&) = delete;

    char* chunk(int k) const { return static_cast<char*>(chunk_[k]); }
    cudaEvent_t done(int k) const { return done_[k]; }

private:
    // The device may still copy from or into a chunk: wait for its event first.
    void release() noexcept {
        for (int k = 0; k < 2; ++k) {
            if (done_[k] != nullptr) {
                CUDA_CHECK_NOTHROW(cudaEventSynchronize(done_[k]));
                CUDA_CHECK_NOTHROW(cudaEventDestroy(done_[k]));
            }
            if (chunk_[k] != nullptr) CUDA_CHECK_NOTHROW(cudaFreeHost(chunk_[k]));
        }
    }

    void* chunk_[2] = {nullptr, nullptr};
    cudaEvent_t done_[2] = {nullptr, nullptr};
};

}  // namespace

void copy_to_device_staged(void* device_dst, const void* host_src, size_t bytes, cudaStream_t stream) {
    if (bytes < kStagingThreshold) {
        CUDA_CHECK(cudaMemcpyAsync(device_dst, host_src, bytes, cudaMemcpyHostToDevice, stream));
        CUDA_CHECK(cudaStreamSynchronize(stream));
        return;
    }
    StagingBuffers staging;
    const char* src = static_cast<const char*>(host_src);
    char* dst = static_cast<char*>(device_dst);
    int k = 0;
    for (size_t offset = 0; offset < bytes; offset += kChunkBytes, k ^= 1) {
        const size_t len = bytes - offset < kChunkBytes ? bytes - offset : kChunkBytes;
        // The device must be done with this chunk's previous contents.
        CUDA_CHECK(cudaEventSynchronize(staging.done(k)));
        std::memcpy(staging.chunk(k), src + offset, len);
        CUDA_CHECK(cudaMemcpyAsync(dst + offset, staging.chunk(k), len, cudaMemcpyHostToDevice, stream));
        // Recorded after the copy on the same stream, so the event completes only once the chunk
        // has been read.
        CUDA_CHECK(cudaEventRecord(staging.done(k), stream));
    }
    // Up to two chunks can still be in flight when the loop ends.
    CUDA_CHECK(cudaStreamSynchronize(stream));
}

void copy_to_host_staged(void* host_dst, const void* device_src, size_t bytes, cudaStream_t stream) {
    if (bytes < kStagingThreshold) {
        CUDA_CHECK(cudaMemcpyAsync(host_dst, device_src, bytes, cudaMemcpyDeviceToHost, stream));
        CUDA_CHECK(cudaStreamSynchronize(stream));
        return;
    }
    StagingBuffers staging;
    const char* src = static_cast<const char*>(device_src);
    char* dst = static_cast<char*>(host_dst);
    // Chunk c goes to buffer c % 2; the host empties chunk c - 1 while the
    // device fills chunk c.
    size_t previous_offset = 0, previous_len = 0;
    int k = 0;
    for (size_t offset = 0; offset < bytes; offset += kChunkBytes, k ^= 1) {
        const size_t len = bytes - offset < kChunkBytes ? bytes - offset : kChunkBytes;
        // No wait is needed before reusing this buffer: chunk c - 2, its last content, was emptied
        // during the previous pass.
        CUDA_CHECK(cudaMemcpyAsync(staging.chunk(k), src + offset, len, cudaMemcpyDeviceToHost, stream));
        CUDA_CHECK(cudaEventRecord(staging.done(k), stream));
        if (previous_len > 0) {
            CUDA_CHECK(cudaEventSynchronize(staging.done(k ^ 1)));
            std::memcpy(dst + previous_offset, staging.chunk(k ^ 1), previous_len);
        }
        previous_offset = offset;
        previous_len = len;
    }
    // The loop has already flipped k, so k ^ 1 is the buffer of the last chunk. The size check
    // above guarantees at least one chunk, so previous_len is not zero here.
    CUDA_CHECK(cudaEventSynchronize(staging.done(k ^ 1)));
    std::memcpy(dst + previous_offset, staging.chunk(k ^ 1), previous_len);
}

}  // namespace velmora
