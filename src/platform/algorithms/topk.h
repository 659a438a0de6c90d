// Device-wide selection of the k key/value pairs with the largest keys, on a
// stream, with CUB's calling convention:
//
//   size_t bytes = 0;
//   topk_max_pairs(nullptr, bytes, keys_in, keys_out, values_in, values_out, num_items, k, stream);  // size query
//   ... allocate `bytes` of device memory at temp ...
//   topk_max_pairs(temp, bytes, keys_in, keys_out, values_in, values_out, num_items, k, stream);
//
// values_in is a pointer or a random-access sequence such as IndexSequence,
// which pairs every key with its own index without an array of them.
// min(k, num_items) pairs land in keys_out/values_out in no particular order.
// The set is deterministic: among equal keys at the boundary those of the
// smaller input positions are taken, on every target and in every run. Keys
// are ordered as radix sorting orders them; for doubles that is the numeric
// order with +NaN above +inf. Returns a CUDA error code; a failed call leaves
// the outputs undefined.
//
// Under nvcc: a stable descending radix sort of all pairs (CUB's
// DeviceRadixSort, whose equal keys keep their input order), of which the
// first k are kept. CUB's DeviceTopK would take one pass instead of a sort,
// but it implements only the non-deterministic variant, whose ties vary from
// run to run. Elsewhere device memory is host memory: a selection
// (std::nth_element on (key, position)), stream work of the host runtime
// layer (queued on the stream on the emulated target, run at once on the
// host target).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

#if defined(VELMORA_TARGET_CUDA) && !defined(__CUDACC__)
#error "platform/algorithms/topk.h runs on device memory on the cuda target: include it from .cu files only"
#endif

#if defined(__CUDACC__)
#include <thrust/iterator/counting_iterator.h>
#include <cub/device/device_radix_sort.cuh>
#endif

namespace velmora {

// Unsigned image of a double that orders as radix sorting orders doubles:
// negative values reversed below the positive ones, +NaN above +inf.
inline std::uint64_t radix_order_key(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

#if defined(__CUDACC__)

// The indices 0, 1, 2, ... as a sequence (construct with its first index).
using IndexSequence = thrust::counting_iterator<long long>;

namespace detail {
inline size_t align_up(size_t bytes) { return (bytes + 255) / 256 * 256; }

template <typename In, typename T>
__global__ void gather_sequence_kernel(In in, T* out, std::uint64_t count) {
    for (std::uint64_t t = blockIdx.x * std::uint64_t{blockDim.x} + threadIdx.x; t < count;
         t += std::uint64_t{blockDim.x} * gridDim.x)
        out[t] = in[t];
}
}  // namespace detail

template <typename Key, typename ValueIn, typename Value>
cudaError_t topk_max_pairs(void* temp, size_t& temp_bytes, const Key* keys_in, Key* keys_out, ValueIn values_in,
                           Value* values_out, std::uint64_t num_items, std::uint64_t k, cudaStream_t stream) {
    k = std::min(k, num_items);
    // Sort copies of all pairs by descending key (stably), keep the first k.
    // Temporary storage = sorted keys | sorted values | the input values
    // gathered into an array (the sort reads arrays) | the sort's own.
    const size_t key_bytes = detail::align_up(num_items * sizeof(Key));
    const size_t value_bytes = detail::align_up(num_items * sizeof(Value));
    size_t sort_bytes = 0;
    cudaError_t err = cub::DeviceRadixSort::SortPairsDescending(
        nullptr, sort_bytes, keys_in, static_cast<Key*>(nullptr), static_cast<const Value*>(nullptr),
        static_cast<Value*>(nullptr), num_items, 0, int(sizeof(Key) * 8), stream);
    if (err != cudaSuccess) return err;
    if (temp == nullptr) {
        temp_bytes = key_bytes + 2 * value_bytes + sort_bytes;
        return cudaSuccess;
    }
    auto* sorted_keys = static_cast<Key*>(temp);
    auto* sorted_values = reinterpret_cast<Value*>(static_cast<char*>(temp) + key_bytes);
    auto* input_values = reinterpret_cast<Value*>(static_cast<char*>(temp) + key_bytes + value_bytes);
    void* sort_temp = static_cast<char*>(temp) + key_bytes + 2 * value_bytes;
    detail::gather_sequence_kernel<<<256, 256, 0, stream>>>(values_in, input_values, num_items);
    err = cudaGetLastError();
    if (err != cudaSuccess) return err;
    err = cub::DeviceRadixSort::SortPairsDescending(sort_temp, sort_bytes, keys_in, sorted_keys, input_values,
                                                    sorted_values, num_items, 0, int(sizeof(Key) * 8), stream);
    if (err != cudaSuccess) return err;
    err = cudaMemcpyAsync(keys_out, sorted_keys, k * sizeof(Key), cudaMemcpyDeviceToDevice, stream);
    if (err != cudaSuccess) return err;
    return cudaMemcpyAsync(values_out, sorted_values, k * sizeof(Value), cudaMemcpyDeviceToDevice, stream);
}

#else

// The indices first, first + 1, ... as a sequence.
struct IndexSequence {
    explicit IndexSequence(long long first_index = 0) : first(first_index) {}
    long long operator[](std::uint64_t t) const { return first + static_cast<long long>(t); }
    long long first;
};

// The host version selects on (order key, input index) records in the
// temporary storage, then gathers the chosen pairs.
template <typename Key, typename ValueIn, typename Value>
cudaError_t topk_max_pairs(void* temp, size_t& temp_bytes, const Key* keys_in, Key* keys_out, ValueIn values_in,
                           Value* values_out, std::uint64_t num_items, std::uint64_t k, cudaStream_t stream) {
    static_assert(std::is_same_v<Key, double>, "host top-K orders double keys");
    struct Record {
        std::uint64_t key;
        std::uint64_t index;
    };
    k = std::min(k, num_items);
    if (temp == nullptr) {
        temp_bytes = std::max<size_t>(num_items * sizeof(Record), 1);
        return cudaSuccess;
    }
    if (temp_bytes < num_items * sizeof(Record)) return cudaErrorInvalidValue;
    if (k == 0) return cudaSuccess;
    return host_runtime::submit(stream, [=] {
        auto* records = static_cast<Record*>(temp);
        for (std::uint64_t t = 0; t < num_items; ++t) records[t] = Record{radix_order_key(keys_in[t]), t};
        if (k < num_items) {
            // Larger keys first, equal keys by position: the set is fixed.
            std::nth_element(records, records + (k - 1), records + num_items, [](const Record& x, const Record& y) {
                return x.key > y.key || (x.key == y.key && x.index < y.index);
            });
        }
        for (std::uint64_t t = 0; t < k; ++t) {
            keys_out[t] = keys_in[records[t].index];
            values_out[t] = values_in[records[t].index];
        }
    });
}

#endif

}  // namespace velmora
