#pragma once

// The lowest layer of the connection door: a thin owner of libpq connections, results, COPY and
// transactions. Nothing here chooses a server; the door above decides which configurations may
// be connected to and hands them down as ConnectParams.

#include "common/result.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace door::pg {

// A failure of the database client or of the server. Its text (Failure::text) is the server's
// primary message when the server reported one, else the client's own message; the other
// diagnostic fields are empty when the server did not send them. Being a common::Failure, it
// passes through TC_TRY and TC_ASSIGN_OR_RETURN into functions that return common::Result.
class Error : public common::Failure {
public:
    explicit Error(std::string message)
        : common::Failure(std::move(message)) {}

    Error(common::Failure failure)
        : common::Failure(std::move(failure)) {}

    [[nodiscard]] const std::string& primary_message() const { return text(); }

    // True when the server sent the error (it then always carries a SQLSTATE).
    [[nodiscard]] bool from_server() const { return !sqlstate.empty(); }

    std::string sqlstate;
    std::string constraint;
    std::string detail;
    std::string hint;
    std::string schema;
    std::string table;
    std::string column;
};

template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
public:
    using tl::expected<T, Error>::expected;

    Result(tl::expected<T, Error> base)
        : tl::expected<T, Error>(std::move(base)) {}

    [[nodiscard]] const std::string& failure_text() const { return this->error().text(); }
};

// One $n parameter in text form, or SQL NULL.
class Param {
public:
    Param(std::nullopt_t) {}

    Param(std::string value)
        : value_(std::move(value)) {}

    Param(std::string_view value)
        : value_(std::string(value)) {}

    Param(const char* value)
        : value_(std::string(value)) {}

    Param(std::optional<std::string> value)
        : value_(std::move(value)) {}

    Param(bool value)
        : value_(value ? "true" : "false") {}

    template <std::integral T>

    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T value)
        : value_(std::to_string(value)) {}

    [[nodiscard]] const std::optional<std::string>& value() const { return value_; }

private:
    std::optional<std::string> value_;
};

// Whose database a connection goes into. The program owns the libraries' databases it made; any
// other (the maintenance database, a template, a museum's, a restore's scratch database, one a
// restore role touched) may hold a function or operator another role planted in a schema of the
// server's default search path, where an exact match of the argument types would win over the
// system catalogue's. A connection into a foreign database resolves names in the system catalogue
// only (search_path pg_catalog, pg_temp), set at sign-in, so it holds before the first statement
// and whatever the database or a role sets by default.
enum class Ownership {
    own,
    foreign
};

// Where and as whom to connect. The host is a host name or numeric address for TCP, or an
// absolute folder holding the server's Unix socket. Empty user and password are left to
// libpq's defaults (the operating-system user; a password file). The password never appears in
// an error text.
struct ConnectParams {
    std::string host;
    std::uint16_t port = 5432;
    std::string user;
    std::string password;
    std::string dbname;
    // Unset: wait as long as the client does by default.
    std::optional<std::chrono::seconds> connect_timeout = std::nullopt;
    Ownership ownership = Ownership::own;

    bool operator==(const ConnectParams&) const = default;
};

// The role, password and password file libpq takes for a connection that names none, read from
// this process's environment as it is now (PGUSER or the operating-system user, PGPASSWORD,
// PGPASSFILE); an unset one is empty.
struct DefaultLogin {
    std::string user;
    std::string password;
    std::string passfile;
};

[[nodiscard]] DefaultLogin default_login();

// The rows of one statement, all values in text form. Move-only; owns the libpq result.
class Rows {
public:
    // Takes ownership of a libpq result.
    explicit Rows(pg_result* result)
        : result_(result) {}

    [[nodiscard]] int row_count() const;
    [[nodiscard]] int column_count() const;
    [[nodiscard]] std::string column_name(int column) const;
    // The index of the named column, or none.
    [[nodiscard]] std::optional<int> column_index(std::string_view name) const;
    [[nodiscard]] bool is_null(int row, int column) const;
    // The value as text; an empty view for NULL. Valid as long as this Rows lives.
    [[nodiscard]] std::string_view text(int row, int column) const;
    // The value, or none for NULL.
    [[nodiscard]] std::optional<std::string> value(int row, int column) const;
    // The value of an integer column. Fails with "column \"{name}\" is null, not a 64-bit integer"
    // or "column \"{name}\" holds \"{text}\", not a 64-bit integer"; a caller for whom NULL means
    // something asks is_null first.
    [[nodiscard]] Result<std::int64_t> int64(int row, int column) const;
    // Rows inserted, updated, deleted, copied or selected by the statement (0 when it reports
    // none).
    [[nodiscard]] std::uint64_t affected_rows() const;
    // The command tag, e.g. "INSERT 0 3".
    [[nodiscard]] std::string command_status() const;

private:
    struct Free {
        void operator()(pg_result* result) const;
    };

    std::unique_ptr<pg_result, Free> result_;
};

class Connection;

// Rows streamed into a running COPY ... FROM STDIN in text format. Values are escaped here
// (backslash, tab, line feed, carriage return); none stands for NULL. finish() ends the copy
// and reports the server's verdict; dropping an unfinished writer aborts the copy.
class CopyWriter {
public:
    CopyWriter(CopyWriter&& other) noexcept;
    CopyWriter& operator=(CopyWriter&&) = delete;
    CopyWriter(const CopyWriter&) = delete;
    ~CopyWriter();

    // Fails with the client's message when the connection broke.
    Result<void> write_row(std::span<const Param> values);

    Result<void> write_row(std::initializer_list<Param> values) {
        return write_row(std::span<const Param>(values.begin(), values.size()));
    }

    // Sends lines already in COPY text form (escaped, each ending in a line feed) as they are, for
    // writers that build their rows in bulk.
    Result<void> write_lines(std::string_view lines);
    // Sends what is buffered, ends the copy and gives the number of rows the server stored.
    Result<std::uint64_t> finish();

    // The text-format escape of one value (without the row's separators).
    static void append_escaped(std::string& out, std::string_view value);

private:
    friend class Connection;

    explicit CopyWriter(pg_conn* connection)
        : connection_(connection) {}

    Result<void> flush();
    void abort();

    pg_conn* connection_;
    std::string buffer_;
    bool done_ = false;
};

// A transaction on one connection, rolled back when dropped unless committed. The connection
// may be moved but must outlive the guard.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    friend class Connection;

    explicit Transaction(pg_conn* connection)
        : connection_(connection) {}

    pg_conn* connection_;
    bool open_ = true;
};

// A way to ask the server to cancel the statement one connection runs now, usable from another
// thread while the connection's own thread waits for that statement. The connection may be gone
// meanwhile.
class Canceller {
public:
    Canceller(Canceller&&) noexcept = default;
    Canceller& operator=(Canceller&&) noexcept = default;
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;
    ~Canceller() = default;

    // Sends the request; false when it could not be sent (the statement then runs on). A connection
    // that runs nothing just ignores it.
    bool cancel() const;

private:
    friend class Connection;

    struct Free {
        void operator()(pg_cancel* handle) const;
    };

    explicit Canceller(pg_cancel* handle)
        : handle_(handle) {}

    std::unique_ptr<pg_cancel, Free> handle_;
};

// How often the server looks, while a statement of the program runs, whether the program is still
// connected (client_connection_check_interval).
inline constexpr std::chrono::milliseconds client_check_interval{1000};

// One open database connection with its session set to DateStyle ISO, TimeZone UTC,
// client_encoding UTF8 and client_connection_check_interval client_check_interval (left out on a
// server older than release 14, which has no such check). Move-only; closed when dropped.
class Connection {
public:
    // Fails with the client's message (server down, login refused, unknown database).
    static Result<Connection> connect(const ConnectParams& params);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    Connection(const Connection&) = delete;
    ~Connection() = default;

    // One statement with $1..$n parameters in text form. Fails with the server's error.
    Result<Rows> exec(std::string_view sql, std::span<const Param> params);

    Result<Rows> exec(std::string_view sql, std::initializer_list<Param> params = {}) {
        return exec(sql, std::span<const Param>(params.begin(), params.size()));
    }

    // Several statements separated by semicolons, without parameters, run in one round trip
    // (in one implicit transaction unless the script holds its own). The first failure ends it.
    Result<void> exec_script(std::string_view sql);
    // Starts `COPY ... FROM STDIN` (text format) and gives the writer of its rows.
    Result<CopyWriter> copy_from(std::string_view copy_statement);
    // Runs `COPY ... TO STDOUT` (text format) and hands each row to `sink` as the server sent it
    // (escaped, ending in a line feed); gives the number of rows. After a failing sink the rest
    // of the copy is read and dropped, and the sink's failure is given.
    Result<std::uint64_t> copy_to(std::string_view copy_statement,
                                  const std::function<Result<void>(std::string_view)>& sink);
    // BEGIN, with a guard that rolls back unless committed.
    Result<Transaction> begin();

    // The identifier quoted for SQL ("a""b"), for names that cannot be $n parameters.
    Result<std::string> quote_identifier(std::string_view name);
    // The value quoted as a string literal ('it''s'), for the statements that take no $n
    // parameters (a role's password, a comment).
    Result<std::string> quote_literal(std::string_view value);
    // True while the connection is usable.
    [[nodiscard]] bool is_open() const;
    // The server's value of a reported parameter (server_version, TimeZone, ...), or none.
    [[nodiscard]] std::optional<std::string> parameter_status(std::string_view name) const;
    // The backend's process id, e.g. to cancel it from another connection.
    [[nodiscard]] int backend_pid() const;
    // None when the connection is not open.
    [[nodiscard]] std::optional<Canceller> canceller() const;

    // The SQLSTATE of the server's error that ended the last exec or exec_script; empty when it
    // passed or the client failed. For a caller that gets the failure back only as a sentence.
    [[nodiscard]] const std::string& last_sqlstate() const { return last_sqlstate_; }

    // How many statements of this connection lock_timeout has ended so far (SQLSTATE 55P03), a
    // count that the statements after them (a rollback) leave as it is.
    [[nodiscard]] std::uint64_t lock_waits_ended() const { return lock_waits_ended_; }

private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };

    explicit Connection(pg_conn* connection)
        : connection_(connection) {}

    void note_sqlstate(std::string sqlstate);

    std::unique_ptr<pg_conn, Finish> connection_;
    std::string last_sqlstate_;
    std::uint64_t lock_waits_ended_ = 0;
};

} // namespace door::pg
