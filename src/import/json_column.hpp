#pragma once

// The lifting of a record's JSON-text column (the reader's record_json_column) into the record.

#include "common/result.hpp"
#include "mapping/mapping.hpp"

#include <nlohmann/json.hpp>

namespace import {

// The record with the members of the object held as text in its JSON column put into it (a member
// replaces a column of the same name); unchanged without such a column. Fails with "column '{}' is
// not text", "column '{}' does not parse as JSON: {}" or "column '{}' is JSON but not an object".
[[nodiscard]] common::Result<nlohmann::json> merge_json_column(const mapping::Mapping& mapping,
                                                               nlohmann::json record);

} // namespace import
