#pragma once

// Everything the CSV reader gives for a file, as lines of text, so that its ways of scanning can be
// compared over the same bytes: the header row, then each outcome (the values and the JSON object
// of a record, an error's sentence, or the end) with the reader's position and line after it.

#include "import/csv_internal.hpp"
#include "import/csv_source.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace csv_trace {

inline std::string where(const import::csv_source::CsvReader& reader) {
    const std::optional<std::uint64_t> position = reader.position();
    return " @" + (position ? std::to_string(*position) : std::string("?")) + " line " +
           std::to_string(reader.line());
}

inline std::vector<std::string> trace(const std::filesystem::path& path,
                                      import::csv_source::internal::CsvScan scan,
                                      std::size_t limit = 100'000) {
    using import::csv_source::internal::CsvScan;
    import::csv_source::internal::force_csv_scan(scan);
    auto reader = import::csv_source::CsvReader::open(path);
    import::csv_source::internal::force_csv_scan(CsvScan::automatic);
    std::vector<std::string> out;
    if (!reader) {
        out.push_back("open ! " + reader.error().display());
        return out;
    }
    out.push_back("headers " + nlohmann::json(reader->headers()).dump() + where(*reader));
    const auto headers = std::make_shared<const std::vector<std::string>>(reader->headers());
    for (std::size_t i = 0; i < limit; ++i) {
        auto next = reader->next_view();
        if (!next) {
            out.push_back("! " + next.error().display() + where(*reader));
            continue;
        }
        if (!*next) {
            out.push_back("end" + where(*reader));
            break;
        }
        const import::csv_source::CsvRecord record{
            .headers = headers,
            .values = std::vector<std::string>((*next)->begin(), (*next)->end())};
        const std::string object = reader->to_json(**next).dump();
        // The reader's own object and the owning record's must agree.
        const std::string owned = record.to_json().dump();
        out.push_back(nlohmann::json(record.values).dump() + " " + object +
                      (object == owned ? std::string() : " but owned " + owned) + where(*reader));
    }
    return out;
}

} // namespace csv_trace
