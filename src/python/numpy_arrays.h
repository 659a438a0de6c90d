// How the NumPy entries take their array arguments: looked at as NumPy sees
// them first (shape and dtype, nothing converted), so that every check that
// needs only the shape runs before any copy, then converted once to the
// C-contiguous, aligned storage the core reads. An array that already is
// such storage is used in place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace velmora::numpy_arrays {

namespace py = pybind11;

// The argument itself when it is a NumPy array, else NumPy's reading of it
// (numpy.asarray, no dtype asked). TypeError when NumPy cannot read it.
py::array look_at(const py::handle& value, const char* name);

// TypeError unless the array holds real numbers (bool, integer or floating
// point; an object array is tried when it is converted). Complex values are
// refused rather than cut to their real part.
void require_real(const py::array& array, const char* name);

// TypeError unless the array holds integers (an empty array of any real
// type passes: it holds no value to cut).
void require_integer(const py::array& array, const char* name);

// Shape of a 1-D or 2-D argument (sizes read only where ndim allows).
int64_t length(const py::array& array, int axis);

// Bytes the conversion to `T` would copy: 0 when the array can be read in
// place (dtype T, C-contiguous, aligned).
template <typename T>
size_t conversion_bytes(const py::array& array);

// The values as a C-contiguous, aligned array of T: the array itself when it
// is one already, otherwise one converted copy. TypeError when the values do
// not convert.
template <typename T>
py::array_t<T> converted(const py::array& array, const char* name);

}  // namespace velmora::numpy_arrays
