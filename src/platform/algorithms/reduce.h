// Device-wide sums returning to the host, on a stream:
//   reduce(x, n, stream)                   = 0.0 + x[0] + ... + x[n-1]
//   transform_reduce(x, y, n, f, stream)   = 0.0 + f(x[0], y[0]) + ... + f(x[n-1], y[n-1])
// Both wait for the stream and return the value; n <= 0 gives 0.0.
//
// Under nvcc they forward to Thrust (the association order is Thrust's; a
// failure throws thrust::system_error). Elsewhere device memory is host
// memory: they synchronise the stream, as Thrust does to return the value,
// then add in index order on the calling thread (an invalid stream throws
// std::runtime_error).
// `f` is a functor with a __host__ __device__ operator()(double, double).
#pragma once

#include <stdexcept>

#include "platform/platform.h"

#if defined(VELMORA_TARGET_CUDA) && !defined(__CUDACC__)
#error "platform/algorithms/reduce.h reads device memory on the cuda target: include it from .cu files only"
#endif

#if defined(__CUDACC__)
#include <cuda/std/functional>
#include <thrust/execution_policy.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform_reduce.h>
#include <thrust/tuple.h>
#endif

namespace velmora {

#if defined(__CUDACC__)

namespace detail {
// Applies a binary functor to the two members of a zipped element.
template <typename F>
struct ApplyToPair {
    F f;
    template <typename Tuple>
    __host__ __device__ double operator()(const Tuple& t) const {
        return f(thrust::get<0>(t), thrust::get<1>(t));
    }
};
}  // namespace detail

inline double reduce(const double* x, long long n, cudaStream_t stream) {
    if (n <= 0) return 0.0;
    return thrust::reduce(thrust::cuda::par.on(stream), x, x + n, 0.0, cuda::std::plus<double>());
}

template <typename F>
double transform_reduce(const double* x, const double* y, long long n, F f, cudaStream_t stream) {
    if (n <= 0) return 0.0;
    auto first = thrust::make_zip_iterator(thrust::make_tuple(x, y));
    return thrust::transform_reduce(thrust::cuda::par.on(stream), first, first + n, detail::ApplyToPair<F>{f}, 0.0,
                                    cuda::std::plus<double>());
}

#else

namespace detail {
inline void wait_for_stream(cudaStream_t stream) {
    if (cudaStreamSynchronize(stream) != cudaSuccess) throw std::runtime_error("reduction on an invalid stream");
}
}  // namespace detail

inline double reduce(const double* x, long long n, cudaStream_t stream) {
    if (n <= 0) return 0.0;
    detail::wait_for_stream(stream);
    double sum = 0.0;
    for (long long i = 0; i < n; ++i) sum += x[i];
    return sum;
}

template <typename F>
double transform_reduce(const double* x, const double* y, long long n, F f, cudaStream_t stream) {
    if (n <= 0) return 0.0;
    detail::wait_for_stream(stream);
    double sum = 0.0;
    for (long long i = 0; i < n; ++i) sum += f(x[i], y[i]);
    return sum;
}

#endif

}  // namespace velmora
