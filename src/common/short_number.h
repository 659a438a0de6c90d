// A number as the error messages print it: three significant digits.
#pragma once

#include <sstream>
#include <string>

namespace velmora {

inline std::string short_number(double x) {
    std::ostringstream out;
    out.precision(3);
    out << x;
    return out.str();
}

}  // namespace velmora
