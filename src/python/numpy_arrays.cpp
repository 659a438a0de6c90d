/*
 * Takes Python arguments to typed NumPy arrays in stages: look_at gets an array, require_real or
 * require_integer judges its dtype, and converted produces the storage to read, copying only when
 * it must. conversion_bytes makes the in-place decision for converted and also gives callers the
 * size of the copy beforehand. Conversion failures inside NumPy pass through converting, which
 * turns them into a TypeError naming the argument.
 */
#include "python/numpy_arrays.h"

#include <string>

namespace velmora::numpy_arrays {

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

std::string dtype_name(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// Rethrows a conversion failure of NumPy's (TypeError, ValueError, ...) as
// TypeError naming the argument.
template <typename F>
auto converting(const char* name, const char* what, F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        // Running out of memory or a Ctrl-C says nothing about the argument, so both keep their
        // own type.
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
        type_error(std::string(name) + " must be " + what + " (" + py::str(e.value()).cast<std::string>() + ")");
    }
}

}  // namespace

py::array look_at(const py::handle& value, const char* name) {
    // Borrowing adds a reference to the caller's array and copies no data.
    if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
    return converting(name, "an array of real numbers", [&] {
        py::array array = numpy().attr("asarray")(value);
        // A sequence NumPy reads only as Python objects (None, a string
        // among numbers, any object) either holds numbers, and is read as
        // float64 now (it was built from a Python sequence: no large copy),
        // or is not an array of real numbers.
        if (array.dtype().kind() == 'O') array = numpy().attr("asarray")(value, py::dtype::of<double>());
        return array;
    });
}

void require_real(const py::array& array, const char* name) {
    const char kind = array.dtype().kind();
    // Kind 'O' passes because the dtype does not tell what the objects are; converted finds out
    // when it asks for numbers.
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'O') return;
    if (kind == 'c')
        type_error(std::string(name) + " must hold real numbers, not complex ones (dtype " + dtype_name(array) + ")");
    type_error(std::string(name) + " must be an array of real numbers, not of dtype " + dtype_name(array));
}

void require_integer(const py::array& array, const char* name) {
    const char kind = array.dtype().kind();
    if (kind == 'i' || kind == 'u') return;
    // NumPy reads an empty Python list as float64, so without this exception [] would be refused
    // as an integer array.
    if (array.size() == 0 && (kind == 'b' || kind == 'f')) return;
    type_error(std::string(name) + " must be an array of integers, not of dtype " + dtype_name(array));
}

int64_t length(const py::array& array, int axis) { return static_cast<int64_t>(array.shape(axis)); }

template <typename T>
size_t conversion_bytes(const py::array& array) {
    constexpr int usable =
        static_cast<int>(py::array::c_style) | static_cast<int>(py::detail::npy_api::NPY_ARRAY_ALIGNED_);
    // Both flag bits must be present, hence the comparison with the mask: a plain nonzero test
    // would accept an array that is aligned but not C-contiguous. A 3 x 4 float32 array read as
    // double needs 12 * 8 = 96 bytes.
    const bool in_place = array.dtype().is(py::dtype::of<T>()) && (array.flags() & usable) == usable;
    return in_place ? 0 : static_cast<size_t>(array.size()) * sizeof(T);
}

template <typename T>
py::array_t<T> converted(const py::array& array, const char* name) {
    if (conversion_bytes<T>(array) == 0) return py::reinterpret_borrow<py::array_t<T>>(array);
    py::list requirements;
    requirements.append("C");
    requirements.append("A");
    py::array result = converting(name, "an array of real numbers", [&] {
        // numpy.require applies the dtype and both requirements together, C order ("C") and
        // alignment ("A").
        return py::array(numpy().attr("require")(array, py::dtype::of<T>(), requirements));
    });
    // The result already has dtype T, so it can be relabelled as array_t<T> without a second
    // conversion.
    return py::reinterpret_borrow<py::array_t<T>>(result);
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here; a new element type needs its own pair of lines.
template size_t conversion_bytes<double>(const py::array&);
template size_t conversion_bytes<int32_t>(const py::array&);
template py::array_t<double> converted<double>(const py::array&, const char*);
template py::array_t<int32_t> converted<int32_t>(const py::array&, const char*);

}  // namespace velmora::numpy_arrays
