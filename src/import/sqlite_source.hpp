#pragma once

// Reads the tables of a museum's SQLite file without ever changing it or any file beside it.

#include "common/result.hpp"
#include "common/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace import::sqlite_source {

// Every failure of this module is one line of text.
using common::Result;

// A row may hold at most this many bytes of values (a BLOB becomes an array of one number per
// byte), and SQLite refuses to load a single value larger than max_value_bytes.
inline constexpr std::size_t max_row_bytes = 16'777'216;
inline constexpr int max_value_bytes = 67'108'864;

// "sqlite {what}: {SQLite's message for the connection}", or "no message".
[[nodiscard]] std::string err(sqlite3* handle, std::string_view what);

// The filter of a scan: rows whose column equals the value (compared with the column's affinity).
struct WhereEq {
    std::string column;
    std::string equals;
};

class Scan;

class SqliteDb {
public:
    // Opens the file read-only. With a non-empty -wal or -journal beside it, a private copy in a
    // "tc-sqlite-" folder of the temporary folder is read instead; the museum's files stay
    // untouched.
    [[nodiscard]] static Result<SqliteDb> open_immutable(const std::filesystem::path& path);

    // Opens a connection with the given URI and flags, hardened for files from outside.
    [[nodiscard]] static Result<sqlite3*>
    open_uri_flags(const std::string& uri, int flags, std::string_view what);

    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    // Closes the connection, then deletes the private copy, if any.
    ~SqliteDb();

    // Names of all tables and views in ascending order.
    [[nodiscard]] Result<std::vector<std::string>> tables() const;
    // The row count the statistics table records for the table; none when it records none or the
    // file was never analysed.
    [[nodiscard]] Result<std::optional<std::int64_t>> rows_estimate(std::string_view table) const;
    // A scan of the table in rowid order after `after_rowid` (from the first row without it),
    // restricted to rows matching `where`. The scan borrows this database, which must outlive it.
    [[nodiscard]] Result<Scan> scan_after(std::string_view table,
                                          std::optional<std::int64_t> after_rowid,
                                          const std::optional<WhereEq>& where) const;

    // Stops every statement of this connection that is still running at `deadline`: its step then
    // fails, and interrupted() tells that the deadline did it. A view of the museum's own can take
    // forever (a recursive query that never yields a row).
    void limit_time(std::chrono::steady_clock::time_point deadline);

    // Whether a statement was stopped at the deadline of limit_time.
    [[nodiscard]] bool interrupted() const { return deadline_ && deadline_->passed; }

    // The folder of the private copy, if one was made.
    [[nodiscard]] std::optional<std::filesystem::path> private_copy() const {
        return private_copy_ ? std::optional<std::filesystem::path>(private_copy_->path())
                             : std::nullopt;
    }

private:
    SqliteDb(sqlite3* handle, std::optional<common::TempDir> private_copy);
    void release();

    struct Deadline {
        std::chrono::steady_clock::time_point at;
        bool passed = false;
    };

    sqlite3* handle_ = nullptr;
    std::optional<common::TempDir> private_copy_;
    // Behind a pointer: SQLite's progress handler keeps its address while the database moves.
    std::unique_ptr<Deadline> deadline_;
};

class Scan {
public:
    Scan(Scan&& other) noexcept;
    Scan& operator=(Scan&& other) noexcept;
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan();

    // The next row as a JSON object, or none after the last row.
    [[nodiscard]] Result<std::optional<nlohmann::json>> next_row();
    // Column names in order, without the hidden rowid column and columns SQLite names not.
    [[nodiscard]] std::vector<std::string> columns() const;

    // The rowid of the row handed out last; none before the first row.
    [[nodiscard]] std::optional<std::int64_t> last_rowid() const { return last_rowid_; }

private:
    friend class SqliteDb;
    Scan(sqlite3* handle, sqlite3_stmt* statement, std::string where_value);

    std::optional<std::int64_t> last_rowid_;
    sqlite3* handle_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    std::string where_value_;
};

// The path as a URI file name: bytes outside letters, digits and "-._~/" become "%XX".
[[nodiscard]] std::string encode_path(std::string_view path);

} // namespace import::sqlite_source
