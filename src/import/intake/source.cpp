/*
 * Puts the CSV, workbook, JSON Lines, XML and SQLite readers behind one Source, which holds the
 * opened reader in a variant and dispatches on it with std::visit. Source::open picks the reader
 * from the mapping's kind, next turns each reader's outcome into a common NextRecord, and cursor
 * writes the position as a small JSON object. To carry on from a stored position, a Source is
 * opened first and then given that object through seek, which reads the same key cursor wrote for
 * that reader. A cursor therefore only makes sense for the kind of reader that produced it.
 */
#include "import/intake/source.hpp"

#include <fmt/format.h>

#include <limits>

namespace import::intake::engine {

namespace {

using common::Result;
using nlohmann::json;

// Merges several lambdas into one callable by inheriting their call operators, so std::visit picks
// the one for the reader held. A reader type added to the variant without its lambda stops the
// build.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the lambda types from the braced list, since closure types have no name to write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A cursor key holding a non-negative integer.
std::optional<std::uint64_t> unsigned_key(const json& cursor, const char* key) {
    // A null or array cursor counts as one without the key, so the caller words the error.
    if (!cursor.is_object()) {
        return std::nullopt;
    }
    auto found = cursor.find(key);
    // Accepts signed and unsigned integers alike; 12.0 and "12" are both refused.
    if (found == cursor.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    // The JSON library keeps a parsed 5 as unsigned but a 5 built from a signed integer as signed,
    // so both forms have to be read.
    if (found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    const auto value = found->get<std::int64_t>();
    // Without this check -1 would be cast to 18446744073709551615 and be taken for a huge offset.
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// The counterpart of unsigned_key for SQLite rowids, which may be negative: -5 comes back as -5
// here.
std::optional<std::int64_t> signed_key(const json& cursor, const char* key) {
    if (!cursor.is_object()) {
        return std::nullopt;
    }
    auto found = cursor.find(key);
    if (found == cursor.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // A value above 9223372036854775807 does not fit a signed rowid, so it counts as missing
        // instead of wrapping to a negative one.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
}

// Translates the mapping's optional column condition into the scan's own type; none means the scan
// is not narrowed.
std::optional<sqlite_source::WhereEq> where_of(const mapping::ReaderCfg& reader) {
    if (!reader.where) {
        return std::nullopt;
    }
    return sqlite_source::WhereEq{.column = reader.where->column, .equals = reader.where->equals};
}

} // namespace

// Gives a source standing at its first record, or the reader's error text. The kind is matched
// exactly, including case, and the settings in `reader` beyond the kind matter only to the
// workbook and SQLite branches.
Result<Source> Source::open(const mapping::ReaderCfg& reader,
                            const std::filesystem::path& location) {
    const std::string& kind = reader.kind;
    // The readers' errors each carry the sentence the curator sees.
    auto take = [&kind](auto opened) -> Result<Source> {
        // Generic over the reader type, so the four file readers share one path: an error becomes
        // its display text, a success is moved into the variant.
        if (!opened) {
            return common::fail(opened.error().display());
        }
        return Source(kind, std::move(*opened));
    };
    if (kind == "csv") {
        return take(csv_source::CsvReader::open(location));
    }
    if (kind == "xml") {
        return take(xml_source::XmlReader::open(location));
    }
    if (kind == "xlsx") {
        // For a workbook the mapping's table names the worksheet, and it may be absent; SQLite
        // below insists on one.
        return take(xlsx_source::XlsxReader::open(location, reader.table));
    }
    if (kind == "jsonl") {
        return take(jsonl_source::JsonlReader::open(location));
    }
    if (kind == "sqlite") {
        auto opened = sqlite_source::SqliteDb::open_immutable(location);
        if (!opened) {
            return common::fail(opened.error());
        }
        // Checked after the database is opened, so an unreadable file is reported ahead of a
        // missing table.
        if (!reader.table) {
            return common::fail("the sqlite reader needs a table");
        }
        // The database lives on the heap, so its address stays the same when this struct is moved
        // into the Source. The condition is kept beside it because seek builds a further scan and
        // must filter the same rows.
        Sqlite sqlite{.db = std::make_unique<sqlite_source::SqliteDb>(std::move(*opened)),
                      .scan = nullptr,
                      .where = where_of(reader)};
        // No rowid is given, so the scan begins at the first row.
        auto scan = sqlite.db->scan_after(*reader.table, std::nullopt, sqlite.where);
        if (!scan) {
            return common::fail(scan.error());
        }
        sqlite.scan = std::make_unique<sqlite_source::Scan>(std::move(*scan));
        return Source(kind, std::move(sqlite));
    }
    // Reached by any kind not named above, "postgres" among them.
    return common::fail(fmt::format("reader kind '{}' opens no file", kind));
}

// Advances the reader by one and sorts the outcome into a record, the end, an unreadable record or
// a failure. Unreadable means the content of one record is at fault, while failed means the
// reading itself broke; only the CSV and JSON Lines readers make that distinction here.
NextRecord Source::next() {
    return std::visit(Overloaded{
                          [](csv_source::CsvReader& reader) -> NextRecord {
                              // The object is made straight from the reader's views: no record is
                              // copied first.
                              auto next = reader.next_view();
                              if (!next) {
                                  const csv_source::CsvError& error = next.error();
                                  // The switch has no default; the return after it answers for a
                                  // kind that no case names, so every path gives a value.
                                  switch (error.kind) {
                                  case csv_source::CsvError::Kind::unterminated:
                                      return NextRecordUnreadable{fmt::format(
                                          "unterminated quoted field on line {}", error.line)};
                                  case csv_source::CsvError::Kind::too_large:
                                      return NextRecordUnreadable{error.display()};
                                  case csv_source::CsvError::Kind::read:
                                      return NextRecordFailed{error.text};
                                  }
                                  return NextRecordFailed{error.display()};
                              }
                              if (!*next) {
                                  return NextRecordEnd{};
                              }
                              return NextRecordRecord{reader.to_json(**next)};
                          },
                          [](xlsx_source::XlsxReader& reader) -> NextRecord {
                              auto next = reader.next_record();
                              // This reader reports no errors while stepping, so an empty result
                              // can only be the end.
                              if (!next) {
                                  return NextRecordEnd{};
                              }
                              return NextRecordRecord{std::move(*next)};
                          },
                          [](jsonl_source::JsonlReader& reader) -> NextRecord {
                              auto next = reader.next_record();
                              if (!next) {
                                  const jsonl_source::JsonlError& error = next.error();
                                  // Both content errors name the line, so the bad record can be
                                  // found in the file; a read error passes on its message alone.
                                  switch (error.kind) {
                                  case jsonl_source::JsonlError::Kind::not_object:
                                      return NextRecordUnreadable{
                                          fmt::format("line {} is not a JSON object", error.line)};
                                  case jsonl_source::JsonlError::Kind::parse:
                                      return NextRecordUnreadable{
                                          fmt::format("line {}: {}", error.line, error.message)};
                                  case jsonl_source::JsonlError::Kind::read:
                                      return NextRecordFailed{error.message};
                                  }
                                  return NextRecordFailed{error.display()};
                              }
                              if (!*next) {
                                  return NextRecordEnd{};
                              }
                              return NextRecordRecord{std::move(**next)};
                          },
                          [](xml_source::XmlReader& reader) -> NextRecord {
                              auto next = reader.next_record();
                              if (!next) {
                                  // Every error of this reader counts as a failure, malformed
                                  // content included.
                                  return NextRecordFailed{next.error().display()};
                              }
                              if (!*next) {
                                  return NextRecordEnd{};
                              }
                              return NextRecordRecord{std::move(**next)};
                          },
                          [](Sqlite& sqlite) -> NextRecord {
                              auto next = sqlite.scan->next_row();
                              if (!next) {
                                  return NextRecordFailed{next.failure_text()};
                              }
                              if (!*next) {
                                  return NextRecordEnd{};
                              }
                              return NextRecordRecord{std::move(**next)};
                          },
                      },
                      reader_);
}

// The key differs by reader: a CSV source at offset 1024 gives {"offset": 1024}, and seek hands
// that 1024 back to the reader. Renaming a key here without changing seek would make stored
// cursors unusable.
nlohmann::json Source::cursor() const {
    return std::visit(Overloaded{
                          [](const csv_source::CsvReader& reader) {
                              // A reader that cannot tell its position is written as offset 0.
                              return json{{"offset", reader.position().value_or(0)}};
                          },
                          [](const xlsx_source::XlsxReader& reader) {
                              return json{{"row", reader.position()}};
                          },
                          [](const jsonl_source::JsonlReader& reader) {
                              return json{{"offset", reader.position().value_or(0)}};
                          },
                          [](const xml_source::XmlReader& reader) {
                              // XML progress is counted in records, not bytes, so seek passes a
                              // record count back.
                              return json{{"records", reader.count()}};
                          },
                          [](const Sqlite& sqlite) {
                              const std::optional<std::int64_t> last = sqlite.scan->last_rowid();
                              // Before any row has been read this is null, which signed_key treats
                              // as missing, so seeking to it starts at the first row.
                              return json{{"last_rowid", last ? json(*last) : json(nullptr)}};
                          },
                      },
                      reader_);
}

// Moves an opened source to a stored position. For the file readers a missing or malformed key is
// an error, raised before the reader is touched; SQLite starts over instead. `reader` should be
// the settings the source was opened with, since its table is used again.
Result<void> Source::seek(const mapping::ReaderCfg& reader, const nlohmann::json& cursor) {
    return std::visit(
        Overloaded{
            [&](csv_source::CsvReader& csv) -> Result<void> {
                const auto offset = unsigned_key(cursor, "offset");
                if (!offset) {
                    return common::fail("cursor has no offset");
                }
                auto sought = csv.seek(*offset);
                if (!sought) {
                    return common::fail(sought.error().display());
                }
                return {};
            },
            [&](xlsx_source::XlsxReader& xlsx) -> Result<void> {
                const auto row = unsigned_key(cursor, "row");
                if (!row) {
                    return common::fail("cursor has no row");
                }
                xlsx.seek(*row);
                return {};
            },
            [&](jsonl_source::JsonlReader& jsonl) -> Result<void> {
                const auto offset = unsigned_key(cursor, "offset");
                if (!offset) {
                    return common::fail("cursor has no offset");
                }
                auto sought = jsonl.seek(*offset);
                if (!sought) {
                    return common::fail(fmt::format("read error: {}", sought.error().message));
                }
                return {};
            },
            [&](xml_source::XmlReader& xml) -> Result<void> {
                const auto records = unsigned_key(cursor, "records");
                if (!records) {
                    return common::fail("cursor has no record count");
                }
                auto sought = xml.seek(*records);
                if (!sought) {
                    return common::fail(sought.error().display());
                }
                return {};
            },
            [&](Sqlite& sqlite) -> Result<void> {
                if (!reader.table) {
                    return common::fail("the sqlite reader needs a table");
                }
                // A missing or unusable rowid starts over from the first row; what is already kept
                // then counts as unchanged.
                const std::optional<std::int64_t> after = signed_key(cursor, "last_rowid");
                // A scan is not repositioned but replaced by one that starts after the stored
                // rowid. The old scan is let go only once the new one exists, so a failure here
                // leaves the source where it was.
                auto scan = sqlite.db->scan_after(*reader.table, after, sqlite.where);
                if (!scan) {
                    return common::fail(scan.error());
                }
                sqlite.scan = std::make_unique<sqlite_source::Scan>(std::move(*scan));
                return {};
            },
        },
        reader_);
}

} // namespace import::intake::engine
