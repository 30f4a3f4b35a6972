/*
 * Parses the object held as text in one configured column and copies its members over those of the
 * record.
 */
#include "import/json_column.hpp"

#include "import/jsonl_source.hpp"

namespace import {

common::Result<nlohmann::json> merge_json_column(const mapping::Mapping& mapping, nlohmann::json record) {
    if (!mapping.reader.record_json_column || !record.is_object()) {
        return record;
    }
    const std::string& column = *mapping.reader.record_json_column;
    const auto found = record.find(column);
    if (found == record.end()) {
        return record;
    }
    // A null in the column fails here too, since it is not a string.
    if (!found->is_string()) {
        return common::fail("column '{}' is not text", column);
    }
    auto parsed = jsonl_source::parse_value(found->get_ref<const std::string&>());
    if (!parsed) {
        return common::fail("column '{}' does not parse as JSON: {}", column, parsed.error());
    }
    if (!parsed->is_object()) {
        return common::fail("column '{}' is JSON but not an object", column);
    }
    // The text column itself stays unless a member bears its name: id 1 with the text {"id":2}
    // ends as id 2 beside the text.
    for (auto& member : parsed->items()) {
        record[member.key()] = std::move(member.value());
    }
    return record;
}

} // namespace import
