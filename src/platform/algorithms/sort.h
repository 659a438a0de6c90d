// Device-wide in-place sort of key/value pairs by ascending key, on a stream,
// with CUB's calling convention (size query with a null temporary pointer,
// then the call with the storage):
//
//   sort_pairs(temp, temp_bytes, keys, values, num_items, stream, end_bit)
//
// Keys are integers; when end_bit is given, every key must be non-negative and
// below 2^end_bit, and only those bits are sorted on (fewer radix passes).
// Equal keys keep no particular order. Returns a CUDA error code.
//
// Under nvcc: cub::DeviceRadixSort::SortPairs over a double buffer whose
// second half lives in the temporary storage, copied back when the result
// ends there. Elsewhere: std::sort of (key, value) records in the temporary
// storage, stream work of the host runtime layer (queued on the stream on the
// emulated target, run at once on the host target).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

#if defined(VELMORA_TARGET_CUDA) && !defined(__CUDACC__)
#error "platform/algorithms/sort.h runs on device memory on the cuda target: include it from .cu files only"
#endif

#if defined(__CUDACC__)
#include <cub/device/device_radix_sort.cuh>
#include <cub/util_type.cuh>
#endif

namespace velmora {

#if defined(__CUDACC__)

template <typename Key, typename Value>
cudaError_t sort_pairs(void* temp, size_t& temp_bytes, Key* keys, Value* values, std::uint64_t num_items,
                       cudaStream_t stream, int end_bit = int(sizeof(Key) * 8)) {
    static_assert(std::is_integral_v<Key>, "radix sort on integer keys");
    // Temporary storage = alternate keys | alternate values | the sort's own.
    const size_t key_bytes = (num_items * sizeof(Key) + 255) / 256 * 256;
    const size_t value_bytes = (num_items * sizeof(Value) + 255) / 256 * 256;
    cub::DoubleBuffer<Key> key_buffer(keys, nullptr);
    cub::DoubleBuffer<Value> value_buffer(values, nullptr);
    size_t sort_bytes = 0;
    cudaError_t err =
        cub::DeviceRadixSort::SortPairs(nullptr, sort_bytes, key_buffer, value_buffer, num_items, 0, end_bit, stream);
    if (err != cudaSuccess) return err;
    if (temp == nullptr) {
        temp_bytes = key_bytes + value_bytes + sort_bytes;
        return cudaSuccess;
    }
    key_buffer = cub::DoubleBuffer<Key>(keys, static_cast<Key*>(temp));
    value_buffer = cub::DoubleBuffer<Value>(values, reinterpret_cast<Value*>(static_cast<char*>(temp) + key_bytes));
    err = cub::DeviceRadixSort::SortPairs(static_cast<char*>(temp) + key_bytes + value_bytes, sort_bytes, key_buffer,
                                          value_buffer, num_items, 0, end_bit, stream);
    if (err != cudaSuccess) return err;
    if (key_buffer.Current() != keys) {
        err = cudaMemcpyAsync(keys, key_buffer.Current(), num_items * sizeof(Key), cudaMemcpyDeviceToDevice, stream);
        if (err != cudaSuccess) return err;
    }
    if (value_buffer.Current() != values) {
        err = cudaMemcpyAsync(values, value_buffer.Current(), num_items * sizeof(Value), cudaMemcpyDeviceToDevice,
                              stream);
    }
    return err;
}

#else

template <typename Key, typename Value>
cudaError_t sort_pairs(void* temp, size_t& temp_bytes, Key* keys, Value* values, std::uint64_t num_items,
                       cudaStream_t stream, int /*end_bit*/ = int(sizeof(Key) * 8)) {
    static_assert(std::is_integral_v<Key>, "radix sort on integer keys");
    struct Record {
        Key key;
        Value value;
    };
    // Never 0 bytes: a null allocation would turn the real call into a query.
    if (temp == nullptr) {
        temp_bytes = std::max<size_t>(num_items * sizeof(Record), 1);
        return cudaSuccess;
    }
    if (temp_bytes < num_items * sizeof(Record)) return cudaErrorInvalidValue;
    return host_runtime::submit(stream, [temp, keys, values, num_items] {
        auto* records = static_cast<Record*>(temp);
        for (std::uint64_t t = 0; t < num_items; ++t) records[t] = Record{keys[t], values[t]};
        std::sort(records, records + num_items, [](const Record& x, const Record& y) { return x.key < y.key; });
        for (std::uint64_t t = 0; t < num_items; ++t) {
            keys[t] = records[t].key;
            values[t] = records[t].value;
        }
    });
}

#endif

}  // namespace velmora
