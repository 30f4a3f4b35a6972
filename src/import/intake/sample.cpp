/*
 * Opens the reader that matches a kind string, notes its header names where it offers them, and
 * pulls records through one shared loop up to a limit. Each branch adapts its reader to the shape
 * that loop expects, so the stopping and error rules live in one place. Records gathered before an
 * error are dropped with the local result.
 */
#include "import/csv_source.hpp"
#include "import/intake/sample_internal.hpp"
#include "import/jsonl_source.hpp"
#include "import/xlsx_source.hpp"
#include "import/xml_source.hpp"

namespace import::intake::detail {

namespace {

// Takes records from `next` (an expected of an optional record) until the limit or the end.
template <typename Next>
common::Result<void> take(Sampled& sampled, std::size_t limit, Next next) {
    // Tested before reading, so a limit of 0 reads nothing, and with a limit of 2 a broken third
    // record goes unreported.
    while (sampled.records.size() < limit) {
        auto record = next();
        if (!record) {
            return common::fail(record.error().display());
        }
        // The outer layer carries an error and the inner optional the end of the data, so the
        // error has to be ruled out first.
        if (!*record) {
            break;
        }
        sampled.records.push_back(std::move(**record));
    }
    return common::ok();
}

} // namespace

bool is_sampled_file_kind(std::string_view kind) {
    // These names must match the branches of sample_file, which refuses others as unknown.
    return kind == "csv" || kind == "jsonl" || kind == "xml" || kind == "xlsx";
}

common::Result<Sampled> sample_file(std::string_view kind,
                                    const std::filesystem::path& path,
                                    const std::optional<std::string>& sheet,
                                    std::size_t limit) {
    Sampled sampled;
    if (kind == "csv") {
        auto reader = csv_source::CsvReader::open(path);
        if (!reader) {
            return common::fail(reader.error().display());
        }
        // Taken before the records, so a file with a header and no records still gives its column
        // names.
        sampled.headers = reader->headers();
        TC_TRY(take(sampled,
                    limit,
                    [&]() -> tl::expected<std::optional<nlohmann::json>, csv_source::CsvError> {
                        // This reader yields its own record type, converted here because Sampled
                        // holds JSON.
                        auto record = reader->next_record();
                        if (!record) {
                            return tl::unexpected(std::move(record).error());
                        }
                        return *record ? std::optional<nlohmann::json>((*record)->to_json())
                                       : std::nullopt;
                    }));
    } else if (kind == "jsonl") {
        auto reader = jsonl_source::JsonlReader::open(path);
        if (!reader) {
            return common::fail(reader.error().display());
        }
        TC_TRY(take(sampled, limit, [&] { return reader->next_record(); }));
    } else if (kind == "xml") {
        auto reader = xml_source::XmlReader::open(path);
        if (!reader) {
            return common::fail(reader.error().display());
        }
        TC_TRY(take(sampled, limit, [&] { return reader->next_record(); }));
    } else if (kind == "xlsx") {
        auto reader = xlsx_source::XlsxReader::open(path, sheet);
        if (!reader) {
            return common::fail(reader.error().display());
        }
        sampled.headers = reader->headers();
        sampled.sheet_rows = reader->rows();
        // The workbook reader makes every error when it opens; its rows cannot fail.
        TC_TRY(take(sampled, limit, [&] {
            // The plain optional is wrapped as a success because the loop tests for an error
            // first.
            return tl::expected<std::optional<nlohmann::json>, xlsx_source::XlsxError>(
                reader->next_record());
        }));
    } else {
        return common::fail("unknown reader kind '{}'", kind);
    }
    return sampled;
}

} // namespace import::intake::detail
