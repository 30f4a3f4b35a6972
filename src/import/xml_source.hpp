#pragma once

// Reads the XML exports of two collection-management systems (Adlib/Axiell and MuseumPlus), one
// object record at a time, with expat as the streaming XML reader. Only the record being read is
// held.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace import::xml_source {

// Open elements within one record, the record element included.
inline constexpr std::size_t max_depth = 256;
// Bytes of names, attributes and text one record may hold; a single markup token (a tag, a comment)
// may not be longer either.
inline constexpr std::size_t max_record_bytes = 67'108'864;

enum class Dialect {
    adlib,
    museum_plus
};

// One element of a record's subtree.
struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Node> children;
    std::string text{};
};

struct XmlError {
    enum class Kind {
        // The file is not a readable export; `message` is the whole sentence.
        refused,
        // The XML or a record is faulty at byte `at`.
        broken,
        // The system failed to read the file; `message` is its description.
        read,
    };
    Kind kind;
    std::string message{};
    std::uint64_t at = 0;

    [[nodiscard]] std::string display() const;
    friend bool operator==(const XmlError&, const XmlError&) = default;
};

class XmlReader {
public:
    // Opens the export and reads up to the root element's start tag, which decides the dialect.
    // A document type with declarations of its own is refused as broken: they are never processed.
    [[nodiscard]] static tl::expected<XmlReader, XmlError> open(const std::filesystem::path& path);

    XmlReader(XmlReader&&) noexcept;
    XmlReader& operator=(XmlReader&&) noexcept;
    ~XmlReader();

    // The next record as a JSON object, or none at the end of the file.
    [[nodiscard]] tl::expected<std::optional<nlohmann::json>, XmlError> next_record();

    // Reopens the file and skips records until `records` have been handed out (or the file ends),
    // so that the next read gives record records+1.
    [[nodiscard]] tl::expected<void, XmlError> seek(std::uint64_t records);

    [[nodiscard]] Dialect dialect() const;
    // Records handed out since the file was opened.
    [[nodiscard]] std::uint64_t count() const;

    struct State;

private:
    explicit XmlReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The part of a name after its last colon.
[[nodiscard]] std::string_view local(std::string_view name);

// Builds an object from pairs in order; a repeated key becomes an array of its values in order.
[[nodiscard]] nlohmann::json fold(std::vector<std::pair<std::string, nlohmann::json>> pairs);

// The value of an element of an Adlib record.
[[nodiscard]] nlohmann::json adlib_value(const Node& element);

// The fields of a MuseumPlus item or group item.
[[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> mp_fields(const Node& item);

} // namespace import::xml_source
