#pragma once

// The Work id of an imported record: the name-based (version 5) UUID of "{source}/{source_id}"
// under the collection's work namespace, the same id the archive computes.

#include <array>
#include <string>
#include <string_view>

namespace import::intake::workid {

[[nodiscard]] std::string work_id(std::string_view source, std::string_view source_id);

// The 20-byte SHA-1 digest of `bytes`.
[[nodiscard]] std::array<unsigned char, 20> sha1(std::string_view bytes);

} // namespace import::intake::workid
