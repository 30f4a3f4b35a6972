#pragma once

// Waiting for what other processes do, and reading what /proc tells of them, for tests that run
// copies of the program and the programs it starts.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace support {

// Whether `check` holds within `limit`, asked every tenth of a second.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The file's text; "" when it cannot be read (a process that ended meanwhile).
[[nodiscard]] std::string text_of(const std::filesystem::path& file);

// The processes whose parent is `parent` and whose program is `program`.
[[nodiscard]] std::vector<pid_t> children_named(pid_t parent, const std::string& program);

} // namespace support
