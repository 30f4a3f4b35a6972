#pragma once

// Runs a prepared command to its end in tests, with exactly the command's environment.

#include "common/result.hpp"
#include "door/door.hpp"

#include <string>

namespace support {

struct Ran {
    int status = 0;     // exit status, or 128 + signal
    std::string output; // standard output, then standard error
};

common::Result<Ran> run(const door::Command& command);

} // namespace support
