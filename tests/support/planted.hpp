#pragma once

// Files a user or another program can plant where the program reads one of its files: each stands
// at the path in place of the file the program expects there.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class Planted : std::uint8_t {
    named_pipe,       // with no writer: an open that waits never returns
    link_to_dev_zero, // endless bytes
    folder,
    sparse_huge, // 300 MiB that take no room on the disk
    socket,
};

// Every kind, for a table of cases.
[[nodiscard]] std::vector<Planted> every_planted();

[[nodiscard]] std::string_view name_of(Planted kind);

// Puts `kind` at `at` (whose folder must exist); a failure is a fatal test failure.
void plant(Planted kind, const std::filesystem::path& at);

// The sentence common::read_file refuses `kind` at `shown` with, for a file of at most
// `limit_text` ("4 MiB").
[[nodiscard]] std::string
refusal_of(Planted kind, const std::filesystem::path& shown, std::string_view limit_text);

} // namespace support
