/*
 * Opens SQLite files for reading and hands out their rows as JSON objects. Opening chooses between
 * reading the file in place and working on a private copy, depending on whether a write-ahead log
 * or rollback journal with content lies beside it. The database object owns the connection, the
 * copy and an optional deadline, and scans run as statements on that connection. A scan follows
 * rowid order and remembers the last rowid it read, so a later scan can continue from there.
 * Failures come back as results that carry SQLite's message.
 */
#include "import/sqlite_source.hpp"

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "import/text_internal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace import::sqlite_source {

namespace fs = std::filesystem;

// SQLite keeps the message on the handle and later calls replace it, so this must run right after
// the failing call and before the handle is closed.
std::string err(sqlite3* handle, std::string_view what) {
    const char* message = handle != nullptr ? sqlite3_errmsg(handle) : nullptr;
    return fmt::format("sqlite {}: {}", what, message != nullptr ? message : "no message");
}

// Percent-encodes the path so that "?", "#" and "%" in a file name are not read as URI syntax: "a
// b?.db" becomes "a%20b%3F.db". Slashes stay, and a UTF-8 letter is encoded byte by byte.
std::string encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // Where char is signed, bytes above 127 would be negative and would not format as two hex
        // digits.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '/' || c == '_' ||
            c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

namespace {

// Table and column names cannot be bound as parameters and go into the SQL text itself, so only
// ASCII letters, digits and underscores pass. A name such as "object-data" is refused even if the
// table exists.
bool plain_identifier(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A file that exists and is not empty; an empty log or journal counts as absent.
bool present(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return !error && size > 0;
}

bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

Result<void> copy_into(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) {
        return common::fail(fmt::format("could not copy {}: {}", from.string(), error.message()));
    }
    return {};
}

void close_handle(sqlite3* handle) {
    if (handle != nullptr) {
        sqlite3_close_v2(handle);
    }
}

} // namespace

// The caller owns the handle returned and must see it closed; the callers here do so by wrapping
// it in a SqliteDb.
Result<sqlite3*>
SqliteDb::open_uri_flags(const std::string& uri, int flags, std::string_view what) {
    // `c_str()` would end at the NUL, and SQLite would open a different, shorter path.
    if (uri.find('\0') != std::string::npos) {
        return common::fail(std::string("path has a NUL byte"));
    }
    sqlite3* handle = nullptr;
    // SQLite usually gives a handle even when opening fails, so the failure branch has to close
    // it, after reading the message from it.
    if (sqlite3_open_v2(uri.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        std::string text = err(handle, what);
        close_handle(handle);
        return common::fail(std::move(text));
    }
    // A file from outside is untrusted: no schema-defined functions run, no shadow tables are
    // written, no extension loads, no memory map, and no single value larger than the cap is ever
    // loaded.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // A longer value makes the step fail, so it reaches the caller as an ordinary error.
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, max_value_bytes);
    // Without a memory map, a read that fails comes back as an error code and not as a signal that
    // ends the process. The cell size check finds damaged pages earlier, as they are loaded.
    sqlite3_exec(
        handle, "PRAGMA mmap_size = 0; PRAGMA cell_size_check = ON;", nullptr, nullptr, nullptr);
    return handle;
}

SqliteDb::SqliteDb(sqlite3* handle, std::optional<common::TempDir> private_copy)
    : handle_(handle)
    , private_copy_(std::move(private_copy)) {}

// A moved-from std::optional stays engaged, so the exchange with nullopt is what leaves `other`
// without a folder. The deadline lives on the heap, so the address held by the progress handler
// stays valid after the move.
SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr))
    , private_copy_(std::exchange(other.private_copy_, std::nullopt))
    , deadline_(std::move(other.deadline_)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        // The old connection and its copy go before the new ones are taken over; the
        // self-assignment test keeps this from destroying the object's own state.
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        private_copy_ = std::exchange(other.private_copy_, std::nullopt);
        deadline_ = std::move(other.deadline_);
    }
    return *this;
}

// The deadline belongs to the connection, so it covers every statement run on it from now on, not
// just the next one. A second call replaces the first deadline.
void SqliteDb::limit_time(std::chrono::steady_clock::time_point deadline) {
    deadline_ = std::make_unique<Deadline>(Deadline{.at = deadline, .passed = false});
    // Asked every thousand virtual-machine steps; a non-zero answer interrupts the statement.
    constexpr int steps = 1000;
    sqlite3_progress_handler(
        handle_,
        steps,
        [](void* data) -> int {
            auto* limit = static_cast<Deadline*>(data);
            if (std::chrono::steady_clock::now() < limit->at) {
                return 0;
            }
            // An interrupted step looks like any other failure, so the flag records that time ran
            // out.
            limit->passed = true;
            return 1;
        },
        deadline_.get());
}

SqliteDb::~SqliteDb() {
    release();
}

// The members are left empty, so a second call does nothing. Scans from this object must end
// before it does: sqlite3_close_v2 puts off the real close while a statement is alive, yet the
// deadline and the copy go right after it.
void SqliteDb::release() {
    // The connection goes first: the copy's files are open until then, and its progress handler
    // points at the deadline.
    close_handle(std::exchange(handle_, nullptr));
    private_copy_.reset();
    deadline_.reset();
}

// There are three ways through. A file with no pending log or journal is opened in place, one with
// a log is copied together with it, and one with a journal is copied and rolled back first. The
// source is never opened for writing.
Result<SqliteDb> SqliteDb::open_immutable(const fs::path& path) {
    // SQLite opens the file itself and would wait at a named pipe.
    if (auto refused = common::not_regular_file(path)) {
        return common::fail(std::move(*refused));
    }
    // SQLite finds these companions by adding the suffix to the full file name, so "objects.db"
    // has "objects.db-wal".
    const fs::path wal = fs::path(path.string() + "-wal");
    const fs::path journal = fs::path(path.string() + "-journal");
    const bool with_wal = present(wal);
    // With immutable=1 SQLite takes no locks and ignores any log or journal. That is only right
    // when neither holds content, since committed rows in a log would be missed and a
    // half-finished write would be read as data.
    if (!with_wal && !present(journal)) {
        auto handle = open_uri_flags(fmt::format("file:{}?immutable=1", encode_path(path.string())),
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                     "could not open read-only immutable");
        if (!handle) {
            return common::fail(std::move(handle).error());
        }
        return SqliteDb(*handle, std::nullopt);
    }
    // A path that ends in a separator has no file name, and the copy's path would then be the
    // folder itself.
    if (!path.has_filename()) {
        return common::fail(std::string("source path has no file name"));
    }
    auto folder = common::TempDir::create("tc-sqlite");
    if (!folder) {
        return common::fail(
            fmt::format("could not make a private folder: {}", folder.failure_text()));
    }
    // The copy keeps its file name, and the companions below are named after the copy so that
    // SQLite finds them.
    const fs::path copy = folder->path() / path.filename();
    if (auto copied = copy_into(path, copy); !copied) {
        return common::fail(std::move(copied).error());
    }
    const std::string uri = fmt::format("file:{}", encode_path(copy.string()));
    if (with_wal) {
        if (auto copied = copy_into(wal, copy.string() + "-wal"); !copied) {
            return common::fail(std::move(copied).error());
        }
        const fs::path shm = fs::path(path.string() + "-shm");
        // This file is only an index into the log, which SQLite can rebuild, so its absence is no
        // error.
        if (file_exists(shm)) {
            if (auto copied = copy_into(shm, copy.string() + "-shm"); !copied) {
                return common::fail(std::move(copied).error());
            }
        }
        auto handle = open_uri_flags(uri,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                     "could not open read-only copy with its wal");
        if (!handle) {
            return common::fail(std::move(handle).error());
        }
        // The folder moves into the object, so the copied files last as long as the connection
        // that reads them.
        return SqliteDb(*handle, std::move(*folder));
    }
    if (auto copied = copy_into(journal, copy.string() + "-journal"); !copied) {
        return common::fail(std::move(copied).error());
    }
    {
        // Rolling back writes to the database file, which a read-only connection cannot do, so the
        // copy is first opened for writing. The inner block closes that connection before the copy
        // is opened again read-only.
        auto writable = open_uri_flags(uri,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                                       "could not open the private copy to roll back its journal");
        if (!writable) {
            return common::fail(std::move(writable).error());
        }
        // The first read rolls the hot journal back into the copy.
        SqliteDb rolling(*writable, std::nullopt);
        if (auto listed = rolling.tables(); !listed) {
            return common::fail(std::move(listed).error());
        }
    }
    auto handle = open_uri_flags(uri,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                 "could not open read-only copy after its journal");
    if (!handle) {
        return common::fail(std::move(handle).error());
    }
    return SqliteDb(*handle, std::move(*folder));
}

namespace {

// A prepared statement finalized when it goes.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Finalizing a null statement does nothing, so this also suits a failed prepare or a released
    // statement.
    ~Statement() { sqlite3_finalize(statement_); }

    sqlite3_stmt** out() { return &statement_; }

    sqlite3_stmt* get() const { return statement_; }

    // Passes ownership to the caller, who must finalize the statement.
    sqlite3_stmt* release() { return std::exchange(statement_, nullptr); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace

// Lists views as well as tables, although a scan by rowid may fail on a view.
Result<std::vector<std::string>> SqliteDb::tables() const {
    Statement statement;
    if (sqlite3_prepare_v2(
            handle_,
            "SELECT name FROM sqlite_master WHERE type IN ('table','view') ORDER BY name",
            -1,
            statement.out(),
            nullptr) != SQLITE_OK) {
        return common::fail(err(handle_, "could not prepare"));
    }
    std::vector<std::string> names;
    for (;;) {
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_DONE) {
            return names;
        }
        if (step != SQLITE_ROW) {
            return common::fail(err(handle_, "could not step"));
        }
        if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
            continue;
        }
        const auto* text = sqlite3_column_text(statement.get(), 0);
        // The size is asked for after the text, because fetching the text may convert it and
        // change its length.
        const int size = sqlite3_column_bytes(statement.get(), 0);
        names.push_back(common::repaired_utf8(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)),
            common::Nul::invalid));
    }
}

// Gives the row count that ANALYZE stored, which may be out of date. None means unknown, not zero:
// there is no statistics table, no matching row, or a null entry.
Result<std::optional<std::int64_t>> SqliteDb::rows_estimate(std::string_view table) const {
    if (table.find('\0') != std::string_view::npos) {
        return common::fail(std::string("table name has a NUL"));
    }
    Statement statement;
    if (sqlite3_prepare_v2(handle_,
                           "SELECT stat FROM sqlite_stat1 WHERE tbl = ?1 AND idx IS NULL LIMIT 1",
                           -1,
                           statement.out(),
                           nullptr) != SQLITE_OK) {
        // A file that was never analysed has no statistics table: its estimate is unknown.
        const std::string message = sqlite3_errmsg(handle_);
        if (message.find("no such table") != std::string::npos) {
            return std::nullopt;
        }
        return common::fail(err(handle_, "could not prepare"));
    }
    // The view need not end in a NUL, so its length is passed, and SQLite is told to take its own
    // copy.
    if (sqlite3_bind_text(
            statement.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return common::fail(err(handle_, "could not bind"));
    }
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) {
        return std::nullopt;
    }
    if (step != SQLITE_ROW) {
        return common::fail(err(handle_, "could not step"));
    }
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
        return std::nullopt;
    }
    // The column holds text, which SQLite converts by its leading digits: "1200" gives 1200.
    return std::optional<std::int64_t>(sqlite3_column_int64(statement.get(), 0));
}

// For table "objects" after rowid 40 with a filter on "kind", the SQL is: SELECT rowid AS
// __tc_rowid__, * FROM "objects" WHERE rowid > 40 AND "kind" = ?1 ORDER BY rowid. Without
// `after_rowid` the scan starts at the first row.
Result<Scan> SqliteDb::scan_after(std::string_view table,
                                  std::optional<std::int64_t> after_rowid,
                                  const std::optional<WhereEq>& where) const {
    if (!plain_identifier(table)) {
        return common::fail(fmt::format("table name '{}' is not a plain identifier", table));
    }
    if (where && !plain_identifier(where->column)) {
        return common::fail(
            fmt::format("column name '{}' is not a plain identifier", where->column));
    }
    std::vector<std::string> conditions;
    if (after_rowid) {
        conditions.push_back(fmt::format("rowid > {}", *after_rowid));
    }
    if (where) {
        conditions.push_back(fmt::format("\"{}\" = ?1", where->column));
    }
    // The rowid comes first, so it is column 0 and the table's own columns start at 1. The loops
    // in columns() and next_row() depend on that.
    std::string sql = fmt::format("SELECT rowid AS __tc_rowid__, * FROM \"{}\"", table);
    if (!conditions.empty()) {
        sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
    }
    // Rowid order is what makes continuing possible: everything up to the last rowid seen has
    // already been delivered.
    sql += " ORDER BY rowid";
    std::string where_value;
    if (where) {
        if (where->equals.find('\0') != std::string::npos) {
            return common::fail(std::string("NUL in where value"));
        }
        where_value = where->equals;
    }
    Statement statement;
    if (sqlite3_prepare_v2(
            handle_, sql.c_str(), static_cast<int>(sql.size()), statement.out(), nullptr) !=
        SQLITE_OK) {
        return common::fail(
            err(handle_, "could not prepare the scan (the table may have no rowid)"));
    }
    // The scan owns the statement from here on, so a failed bind below finalizes it through the
    // scan's destructor.
    Scan scan(handle_, statement.release(), std::move(where_value));
    // SQLite keeps its own copy of the value, so the scan may move.
    if (where && sqlite3_bind_text(scan.statement_,
                                   1,
                                   scan.where_value_.c_str(),
                                   static_cast<int>(scan.where_value_.size()),
                                   SQLITE_TRANSIENT) != SQLITE_OK) {
        return common::fail(err(handle_, "could not bind the where value"));
    }
    return scan;
}

Scan::Scan(sqlite3* handle, sqlite3_stmt* statement, std::string where_value)
    : handle_(handle)
    , statement_(statement)
    , where_value_(std::move(where_value)) {}

// The handle is only borrowed, so it is copied. The statement is owned and must be nulled in
// `other`, or it would be finalized twice.
Scan::Scan(Scan&& other) noexcept
    : last_rowid_(other.last_rowid_)
    , handle_(other.handle_)
    , statement_(std::exchange(other.statement_, nullptr))
    , where_value_(std::move(other.where_value_)) {}

Scan& Scan::operator=(Scan&& other) noexcept {
    if (this != &other) {
        // The statement being replaced has to be finalized here, as nothing else refers to it
        // afterwards.
        sqlite3_finalize(statement_);
        last_rowid_ = other.last_rowid_;
        handle_ = other.handle_;
        statement_ = std::exchange(other.statement_, nullptr);
        where_value_ = std::move(other.where_value_);
    }
    return *this;
}

Scan::~Scan() {
    sqlite3_finalize(statement_);
}

// The names come from the prepared statement, so they are available before the first row is read.
// Column 0, the added rowid, is left out.
std::vector<std::string> Scan::columns() const {
    std::vector<std::string> names;
    const int count = sqlite3_column_count(statement_);
    for (int i = 1; i < count; ++i) {
        if (const char* name = sqlite3_column_name(statement_, i)) {
            names.push_back(common::repaired_utf8(name, common::Nul::invalid));
        }
    }
    return names;
}

// Gives a row, none at the end of the scan, or a failure. An interruption by the deadline arrives
// as a failure, not as the end, so a scan cut short is not taken for a complete one.
Result<std::optional<nlohmann::json>> Scan::next_row() {
    const int step = sqlite3_step(statement_);
    if (step == SQLITE_DONE) {
        return std::nullopt;
    }
    if (step != SQLITE_ROW) {
        return common::fail(err(handle_, "could not step the scan"));
    }
    nlohmann::json row = nlohmann::json::object();
    const int count = sqlite3_column_count(statement_);
    // Set before the size check, so the message can name the row, and a scan continued from this
    // value starts after a refused row.
    last_rowid_ = sqlite3_column_int64(statement_, 0);
    std::size_t bytes = 0;
    // The sizes are added up before any value is converted, because the JSON form can take far
    // more memory than the stored bytes. Only text and blobs count, and a row exactly at the limit
    // passes.
    for (int i = 1; i < count; ++i) {
        const int type = sqlite3_column_type(statement_, i);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement_, i));
        }
    }
    if (bytes > max_row_bytes) {
        return common::fail(fmt::format(
            "sqlite row {}: its values hold {} bytes, more than the {} a record may hold",
            *last_rowid_,
            bytes,
            max_row_bytes));
    }
    for (int i = 1; i < count; ++i) {
        const char* given = sqlite3_column_name(statement_, i);
        const std::string name = given != nullptr
                                     ? common::repaired_utf8(given, common::Nul::invalid)
                                     : fmt::format("col{}", i);
        nlohmann::json value;
        switch (sqlite3_column_type(statement_, i)) {
        case SQLITE_INTEGER:
            value = static_cast<std::int64_t>(sqlite3_column_int64(statement_, i));
            break;
        case SQLITE_FLOAT: {
            const double number = sqlite3_column_double(statement_, i);
            // JSON has no infinity, so such a value becomes null.
            value = std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
            break;
        }
        case SQLITE_TEXT: {
            // The text must be fetched before its size: in a UTF-16 database this call converts
            // it, and the size then refers to the UTF-8 form.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, i));
            value = text == nullptr
                        ? std::string()
                        : common::repaired_utf8(std::string_view(text, size), common::Nul::invalid);
            break;
        }
        case SQLITE_BLOB: {
            const auto* blob =
                static_cast<const unsigned char*>(sqlite3_column_blob(statement_, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, i));
            // JSON has no byte type, so a blob becomes a list of numbers: the bytes 01 FF give [1,
            // 255]. For an empty blob SQLite returns a null pointer, which the loop never reads,
            // and the list stays empty.
            value = nlohmann::json::array();
            value.get_ref<nlohmann::json::array_t&>().reserve(size);
            for (std::size_t b = 0; b < size; ++b) {
                value.push_back(blob[b]);
            }
            break;
        }
        default:
            // An SQL NULL keeps its key with a JSON null, so the column still shows in the row.
            value = nullptr;
            break;
        }
        // If two columns end up with the same name, the later one replaces the earlier.
        row[name] = std::move(value);
    }
    return std::optional<nlohmann::json>(std::move(row));
}

} // namespace import::sqlite_source
