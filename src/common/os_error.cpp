#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace common {

std::string errno_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text;
}

Failure errno_failure(std::string_view step, int error) {
    return Failure(fmt::format("{}: {}", step, errno_text(error)));
}

} // namespace common
