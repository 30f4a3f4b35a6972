#pragma once

// UUIDs in their hyphenated lower-case text form, e.g. "2ed6657d-e927-568b-95e1-2665a8aea6a2".

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The namespace under which a work's id is made from its source and source id.
inline constexpr std::string_view work_id_namespace = "6f1d7c1e-2b7a-5c4e-9a41-5472657a7a6f";

// A random (version 4) UUID. The system's random source failing is an internal fault: the program
// aborts with a line on standard error rather than hand out an id that is not random.
[[nodiscard]] std::string uuid_v4();

// The name-based (version 5, SHA-1) UUID of `name` under `namespace_uuid`. The namespace is a
// constant of the program; one that is not UUID text is an internal fault and aborts.
[[nodiscard]] std::string uuid_v5(std::string_view namespace_uuid, std::string_view name);

// Whether `text` is a UUID in the hyphenated form of 36 characters (hexadecimal digits in either
// case).
[[nodiscard]] bool is_uuid(std::string_view text);

// A UUID in the hyphenated form of 36 characters (digits in either case) as its lower-case text;
// none for any other text. For ids the program itself wrote.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

// A UUID in any of its usual text forms as its lower-case hyphenated text: hyphenated, 32
// hexadecimal digits, the hyphenated form in braces ("{...}") or after "urn:uuid:", digits in
// either case; none for any other text. For ids a person typed or pasted.
[[nodiscard]] std::optional<std::string> parse_uuid(std::string_view text);

// The id of a work: uuid_v5 of the source, "/" and the source id under work_id_namespace.
[[nodiscard]] std::string work_id(std::string_view source, std::string_view source_id);

} // namespace common
