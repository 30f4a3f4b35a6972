#pragma once

// The file sources of an import behind one face: opened by the reader kind of the mapping, read one
// item at a time with a four-way outcome, and set back to a resume cursor (one small JSON object
// per reader kind) that a run stores after every batch.

#include "common/result.hpp"
#include "import/csv_source.hpp"
#include "import/jsonl_source.hpp"
#include "import/mapping/mapping.hpp"
#include "import/sqlite_source.hpp"
#include "import/xlsx_source.hpp"
#include "import/xml_source.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace import::intake::engine {

// A record to import.
struct NextRecordRecord {
    nlohmann::json record;
};

// One row the reader could not read; the run keeps it as an unreadable row and reads on.
struct NextRecordUnreadable {
    std::string reason;
};

// The source is exhausted.
struct NextRecordEnd {};

// Reading cannot go on; the run fails with the text.
struct NextRecordFailed {
    std::string text;
};

using NextRecord =
    std::variant<NextRecordRecord, NextRecordUnreadable, NextRecordEnd, NextRecordFailed>;

class Source {
public:
    // Opens the location by the reader section's kind ("csv", "xlsx", "jsonl", "xml", "sqlite").
    // Fails with the reader's open text, "the sqlite reader needs a table", or "reader kind '{}'
    // opens no file" for any other kind.
    [[nodiscard]] static common::Result<Source> open(const mapping::ReaderCfg& reader,
                                                     const std::filesystem::path& location);

    [[nodiscard]] NextRecord next();
    // {"offset": n} (csv, jsonl), {"row": n} (xlsx), {"records": n} (xml), {"last_rowid": n|null}.
    [[nodiscard]] nlohmann::json cursor() const;
    // Sets a freshly opened source to a cursor. Fails with "cursor has no offset", "cursor has no
    // row", "cursor has no record count", "the sqlite reader needs a table" or the reader's text.
    [[nodiscard]] common::Result<void> seek(const mapping::ReaderCfg& reader,
                                            const nlohmann::json& cursor);

    [[nodiscard]] const std::string& kind() const { return kind_; }

    struct Sqlite {
        // The scan borrows the database's handle; both are held behind pointers so that the pair
        // may move.
        std::unique_ptr<sqlite_source::SqliteDb> db;
        std::unique_ptr<sqlite_source::Scan> scan;
        std::optional<sqlite_source::WhereEq> where;
    };

private:
    using Reader = std::variant<csv_source::CsvReader,
                                xlsx_source::XlsxReader,
                                jsonl_source::JsonlReader,
                                xml_source::XmlReader,
                                Sqlite>;

    Source(std::string kind, Reader reader)
        : kind_(std::move(kind))
        , reader_(std::move(reader)) {}

    std::string kind_;
    Reader reader_;
};

} // namespace import::intake::engine
