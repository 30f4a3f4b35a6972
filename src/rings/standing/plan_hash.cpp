/*
 * Reduces a plan to one digest: hash_line writes each change as a line, and plan_hash sorts the
 * lines before hashing, so their order cannot matter.
 */
#include "rings/standing/plan_hash.hpp"

#include "common/sha256.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rings::standing {

std::string hash_line(std::string_view work_id,
                      std::string_view target,
                      std::string_view kind,
                      const std::optional<std::string>& before,
                      const std::optional<std::string>& after) {
    return fmt::format(
        "{}|{}|{}|{}|{}", work_id, target, kind, before.value_or(""), after.value_or(""));
}

std::string plan_hash(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    common::Sha256 digest;
    for (const std::string& line : lines) {
        digest.update(line);
        // The separator keeps line borders in the digest: "ab", "c" and "a", "bc" hash
        // differently.
        digest.update(std::string_view("\n"));
    }
    return digest.hex_digest();
}

} // namespace rings::standing
