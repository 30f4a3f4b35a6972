#pragma once

// The hash by which a curator confirms a promotion plan: it depends only on what each line does to
// the collection, never on the order of the staged changes, their numbers or their texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::standing {

// One line as the hash sees it: "{work_id}|{target}|{kind}|{before}|{after}", none as "".
[[nodiscard]] std::string hash_line(std::string_view work_id,
                                    std::string_view target,
                                    std::string_view kind,
                                    const std::optional<std::string>& before,
                                    const std::optional<std::string>& after);

// SHA-256, as 64 lower-case hexadecimal digits, of the lines in ascending byte order, each followed
// by one line feed. No lines: the digest of empty input.
[[nodiscard]] std::string plan_hash(std::vector<std::string> lines);

} // namespace rings::standing
