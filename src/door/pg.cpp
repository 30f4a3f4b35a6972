/*
 * Wraps libpq so that handles free themselves and each failure comes back as an Error value.
 * Connection::connect signs in and fixes the session's settings. exec, exec_script and BEGIN pass
 * their PGresult to collect, which reads until the connection is idle and gives either Rows or the
 * first error. CopyWriter and Transaction borrow the connection's raw PGconn, so they must end
 * before the Connection does. Both carry a flag telling whether their work is still open, which
 * lets the destructor abandon a copy or roll back a transaction nobody ended.
 */
#include "door/pg.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace door::pg {

namespace {

// COPY data is sent in pieces of about this size, so a long copy never holds all rows in memory.
constexpr std::size_t copy_flush_bytes = std::size_t{256} * 1024;

// PQresultErrorField gives null for a field the server did not send, and a std::string must not be
// built from null; an absent field reads as empty.
std::string field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value == nullptr ? std::string() : std::string(value);
}

// The client's current message for a connection-level failure, "step: message" when it is empty.
Error client_error(const PGconn* connection, std::string_view step) {
    std::string message = connection == nullptr
                              ? std::string()
                              : std::string(common::trimmed(PQerrorMessage(connection)));
    // Trimming comes first because libpq ends its messages with a newline; a message of nothing
    // but white space counts as none here.
    if (message.empty()) {
        return Error(fmt::format("{}: the database client gave no reason", step));
    }
    return Error(std::move(message));
}

// The server's diagnostic fields, read once here so no caller parses message texts.
Error result_error(const PGconn* connection, const PGresult* result, std::string_view step) {
    std::string primary =
        result == nullptr ? std::string() : field(result, PG_DIAG_MESSAGE_PRIMARY);
    // Without a primary message the failure did not come as a server report. The result's own text
    // is then preferred, next the connection's message, and last the fallback naming the step.
    // sqlstate and the other fields are not filled in on this path.
    if (primary.empty()) {
        Error error = client_error(connection, step);
        if (result != nullptr) {
            std::string message(common::trimmed(PQresultErrorMessage(result)));
            if (!message.empty()) {
                error = Error(std::move(message));
            }
        }
        return error;
    }
    Error error(std::move(primary));
    error.sqlstate = field(result, PG_DIAG_SQLSTATE);
    error.constraint = field(result, PG_DIAG_CONSTRAINT_NAME);
    error.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
    error.hint = field(result, PG_DIAG_MESSAGE_HINT);
    error.schema = field(result, PG_DIAG_SCHEMA_NAME);
    error.table = field(result, PG_DIAG_TABLE_NAME);
    error.column = field(result, PG_DIAG_COLUMN_NAME);
    return error;
}

// Notices (e.g. "table does not exist, skipping") would otherwise go to standard error.
void ignore_notice(void*, const PGresult*) {}

// Takes the results of one command until the connection is idle again; the first failure wins.
Result<Rows> collect(PGconn* connection, PGresult* first, std::string_view step) {
    std::optional<Rows> rows;
    std::optional<Error> error;
    for (PGresult* result = first; result != nullptr; result = PQgetResult(connection)) {
        // Ownership is taken before the status is looked at, so each result is freed on every way
        // out of the loop, including the early return for COPY OUT.
        Rows owned(result);
        switch (PQresultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            rows = std::move(owned);
            break;
        case PGRES_COPY_IN:
            // A COPY FROM STDIN reached a plain statement: end it so the connection stays usable.
            PQputCopyEnd(connection, "COPY must go through copy_from");
            // Ending the copy makes the server answer with an error of its own, which the loop
            // reads next. Setting this one first keeps it as the reported failure.
            if (!error) {
                error = Error("a COPY FROM STDIN statement must go through copy_from");
            }
            break;
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            if (!error) {
                error = Error("COPY TO STDOUT is not supported by this connection");
            }
            return tl::unexpected(*error);
        default:
            if (!error) {
                error = result_error(connection, result, step);
            }
            break;
        }
    }
    // An error outweighs any rows: when one result succeeds and another fails, the whole command
    // counts as failed.
    if (error) {
        return tl::unexpected(std::move(*error));
    }
    // Reached when libpq returned no result at all, as when it is out of memory or could not send
    // the command; only the connection can then say why.
    if (!rows) {
        return tl::unexpected(client_error(connection, step));
    }
    return std::move(*rows);
}

// The statement text doubles as the step name, so a BEGIN that fails without any message reads
// "BEGIN: the database client gave no reason".
Result<void> run_simple(PGconn* connection, const char* sql) {
    Result<Rows> rows = collect(connection, PQexec(connection, sql), sql);
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    return {};
}

std::string without_password(std::string text, const std::string& password) {
    // Searching for an empty text succeeds at every position, so without this return the loop
    // would insert stars without end.
    if (password.empty()) {
        return text;
    }
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at)) {
        text.replace(at, password.size(), "********");
    }
    return text;
}

} // namespace

// --- Rows ---------------------------------------------------------------------------------

void Rows::Free::operator()(pg_result* result) const {
    PQclear(result);
}

int Rows::row_count() const {
    return PQntuples(result_.get());
}

int Rows::column_count() const {
    return PQnfields(result_.get());
}

std::string Rows::column_name(int column) const {
    const char* name = PQfname(result_.get(), column);
    return name == nullptr ? std::string() : std::string(name);
}

// Compares names exactly, case included, unlike PQfnumber, which folds unquoted names to lower
// case. When two columns share a name the leftmost is given.
std::optional<int> Rows::column_index(std::string_view name) const {
    for (int column = 0; column < column_count(); ++column) {
        if (column_name(column) == name) {
            return column;
        }
    }
    return std::nullopt;
}

bool Rows::is_null(int row, int column) const {
    return PQgetisnull(result_.get(), row, column) != 0;
}

// The view points into the result's own memory and is valid only as long as these Rows live. Null
// and empty text both give an empty view; is_null or value tells them apart.
std::string_view Rows::text(int row, int column) const {
    if (is_null(row, column)) {
        return {};
    }
    return {PQgetvalue(result_.get(), row, column),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::optional<std::string> Rows::value(int row, int column) const {
    if (is_null(row, column)) {
        return std::nullopt;
    }
    return std::string(text(row, column));
}

// Parses the decimal text the server sent, which relies on exec asking for results in text format.
// Null and text that parse_int64 does not accept are errors, never a silent zero.
Result<std::int64_t> Rows::int64(int row, int column) const {
    if (is_null(row, column)) {
        return tl::unexpected(
            Error(fmt::format("column \"{}\" is null, not a 64-bit integer", column_name(column))));
    }
    const std::string_view digits = text(row, column);
    if (const std::optional<std::int64_t> number = common::parse_int64(digits)) {
        return *number;
    }
    return tl::unexpected(Error(fmt::format(
        "column \"{}\" holds \"{}\", not a 64-bit integer", column_name(column), digits)));
}

// PQcmdTuples gives an empty string for commands that report no count, such as BEGIN. from_chars
// then leaves `count` untouched, so the answer is 0.
std::uint64_t Rows::affected_rows() const {
    std::string_view tuples = PQcmdTuples(result_.get());
    std::uint64_t count = 0;
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), count);
    return count;
}

std::string Rows::command_status() const {
    return PQcmdStatus(result_.get());
}

// --- CopyWriter ---------------------------------------------------------------------------

CopyWriter::CopyWriter(CopyWriter&& other) noexcept
    : connection_(other.connection_)
    , buffer_(std::move(other.buffer_))
    , done_(other.done_) {
    // Two writers now point at one copy. Marking the source as done keeps its destructor from
    // abandoning the copy the new writer carries on.
    other.done_ = true;
}

CopyWriter::~CopyWriter() {
    abort();
}

void CopyWriter::append_escaped(std::string& out, std::string_view value) {
    // Most text needs no escape at all: runs of plain bytes go out whole.
    std::size_t plain_from = 0;
    // `plain_from` marks the start of the run not yet written. For "a", tab, "b" the tab at index
    // 1 first sends out "a", then the two characters \t, and moves the mark to 2; the append after
    // the loop writes "b".
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char* escape = nullptr;
        switch (value[at]) {
        case '\\':
            escape = "\\\\";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        default:
            // Continues the for loop, not the switch, so a plain byte only lengthens the current
            // run.
            continue;
        }
        out.append(value.data() + plain_from, at - plain_from);
        out.append(escape, 2);
        plain_from = at + 1;
    }
    out.append(value.data() + plain_from, value.size() - plain_from);
}

Result<void> CopyWriter::write_row(std::span<const Param> values) {
    if (done_) {
        return tl::unexpected(Error("writing COPY data: the copy has already ended"));
    }
    bool first = true;
    for (const Param& param : values) {
        if (!first) {
            buffer_ += '\t';
        }
        first = false;
        if (param.value()) {
            // Because backslashes are doubled, a text value that happens to be \N goes out as \\N
            // and cannot be taken for the null marker written below. An empty text becomes an
            // empty field.
            append_escaped(buffer_, *param.value());
        } else {
            buffer_ += "\\N";
        }
    }
    buffer_ += '\n';
    // Rows below the limit only wait in the buffer, so a successful write_row does not mean the
    // server has seen the row. Data the server rejects is reported by finish at the latest.
    if (buffer_.size() >= copy_flush_bytes) {
        return flush();
    }
    return {};
}

// Sends text that is already in COPY format: nothing is escaped, and the caller supplies the tabs,
// line ends and null markers.
Result<void> CopyWriter::write_lines(std::string_view lines) {
    if (done_) {
        return tl::unexpected(Error("writing COPY data: the copy has already ended"));
    }
    // Rows still waiting from write_row go first, otherwise these lines would overtake them.
    if (auto flushed = flush(); !flushed) {
        return flushed;
    }
    // Each call is one protocol message, and the server refuses messages of 1 GiB or more.
    constexpr std::size_t piece = std::size_t{1} << 24;
    // A piece may end in the middle of a row, since the server joins the messages into one stream.
    // With 16 MiB pieces, 40 MiB goes out as 16, 16 and 8.
    while (!lines.empty()) {
        const std::size_t size = std::min(lines.size(), piece);
        if (PQputCopyData(connection_, lines.data(), static_cast<int>(size)) != 1) {
            return tl::unexpected(client_error(connection_, "sending COPY data"));
        }
        lines.remove_prefix(size);
    }
    return {};
}

Result<void> CopyWriter::flush() {
    if (!buffer_.empty()) {
        if (PQputCopyData(connection_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
            return tl::unexpected(client_error(connection_, "sending COPY data"));
        }
        buffer_.clear();
    }
    return {};
}

// The only way to make the copied rows count: a writer destroyed without it abandons the copy.
// Gives the number of rows the server reports for the COPY.
Result<std::uint64_t> CopyWriter::finish() {
    if (done_) {
        return tl::unexpected(Error("ending COPY: the copy has already ended"));
    }
    Result<void> flushed = flush();
    // Set before the copy is ended, whatever the outcome, so that the destructor's abort does not
    // try to end it a second time.
    done_ = true;
    if (!flushed) {
        // Ending with a message makes the server fail the COPY, so rows sent earlier are not kept
        // as if they were the whole. Its answer is read only to free the connection; the caller
        // gets the first cause, the failed send.
        PQputCopyEnd(connection_, "the client failed to send its data");
        Result<Rows> ignored = collect(connection_, PQgetResult(connection_), "ending COPY");
        return tl::unexpected(std::move(flushed).error());
    }
    if (PQputCopyEnd(connection_, nullptr) != 1) {
        return tl::unexpected(client_error(connection_, "ending COPY"));
    }
    Result<Rows> rows = collect(connection_, PQgetResult(connection_), "ending COPY");
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    return rows->affected_rows();
}

// Does nothing after finish or an earlier abort. Otherwise the server is told to fail the COPY,
// and its expected error is read and dropped so that the connection can take the next statement.
void CopyWriter::abort() {
    if (done_) {
        return;
    }
    done_ = true;
    PQputCopyEnd(connection_, "the copy was abandoned");
    Result<Rows> ignored = collect(connection_, PQgetResult(connection_), "abandoning COPY");
}

// --- Transaction --------------------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_)
    , open_(other.open_) {
    // Only one of the two objects may end the transaction; the emptied one must not roll it back
    // when it is destroyed.
    other.open_ = false;
}

Transaction::~Transaction() {
    // On a lost connection there is nothing to send: the server rolls back by itself when a
    // session ends.
    if (open_ && PQstatus(connection_) == CONNECTION_OK) {
        // A failed rollback leaves the connection broken, which the next statement reports.
        Result<void> ignored = rollback();
    }
}

Result<void> Transaction::commit() {
    if (!open_) {
        return tl::unexpected(Error("committing: the transaction has already ended"));
    }
    // Cleared before COMMIT is sent, so a failed commit is final for this object: the destructor
    // sends no ROLLBACK, and a second commit or rollback is refused.
    open_ = false;
    // COMMIT of a transaction that failed earlier answers "ROLLBACK" without an error: that is a
    // failure, not a commit.
    Result<Rows> rows = collect(connection_, PQexec(connection_, "COMMIT"), "COMMIT");
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    // The command tag is the only sign of it: an earlier failed statement makes the server answer
    // "ROLLBACK" with a success status.
    if (rows->command_status() != "COMMIT") {
        return tl::unexpected(
            Error("the transaction was rolled back because a statement in it failed"));
    }
    return {};
}

Result<void> Transaction::rollback() {
    if (!open_) {
        return tl::unexpected(Error("rolling back: the transaction has already ended"));
    }
    open_ = false;
    return run_simple(connection_, "ROLLBACK");
}

// --- Connection ---------------------------------------------------------------------------

void Connection::Finish::operator()(pg_conn* connection) const {
    PQfinish(connection);
}

// Asks libpq what it would use if nothing were given, which takes in the process's environment as
// it is now. When libpq cannot allocate the list, the login comes back empty.
DefaultLogin default_login() {
    DefaultLogin login;
    PQconninfoOption* options = PQconndefaults();
    if (options == nullptr) {
        return login;
    }
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        const std::string_view keyword = option->keyword;
        if (keyword == "user") {
            login.user = option->val;
        } else if (keyword == "password") {
            login.password = option->val;
        } else if (keyword == "passfile") {
            login.passfile = option->val;
        }
    }
    // The loop copies the texts it keeps into `login`, so the list can be freed before returning.
    PQconninfoFree(options);
    return login;
}

Result<Connection> Connection::connect(const ConnectParams& params) {
    if (params.host.empty()) {
        return tl::unexpected(Error("connecting: no host was given"));
    }
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    // Stores bare pointers into the given strings, so each string must outlive both connection
    // attempts; that is why port, timeout, encoding and options are named locals. An empty value
    // is left out, and libpq then applies its own default.
    auto add = [&](const char* keyword, const std::string& value) {
        if (!value.empty()) {
            keywords.push_back(keyword);
            values.push_back(value.c_str());
        }
    };
    const std::string port = std::to_string(params.port);
    const std::string timeout =
        params.connect_timeout ? std::to_string(params.connect_timeout->count()) : std::string();
    // The session is fixed at start-up so every connection reads dates and texts the same way,
    // whatever the server's or the role's defaults. The server also looks every second, while a
    // statement runs, whether the program is still there: a program that ends, however it ends,
    // takes its statements with it (a killed program's socket is closed by the kernel), instead of
    // leaving them to run, holding their locks, until they next send a row. Set at connect time,
    // it is the session's default, which a RESET keeps.
    const std::string client_encoding = "UTF8";
    std::string plain_options = "-c DateStyle=ISO -c TimeZone=UTC";
    if (params.ownership == Ownership::foreign) {
        // The space is escaped: unescaped, it would end the option.
        plain_options += " -c search_path=pg_catalog,\\ pg_temp";
    }
    // The server reads a bare number for this setting as milliseconds, hence the cast.
    const std::string options = fmt::format(
        "{} -c client_connection_check_interval={}",
        plain_options,
        std::chrono::duration_cast<std::chrono::milliseconds>(client_check_interval).count());
    add("host", params.host);
    add("port", port);
    add("user", params.user);
    add("password", params.password);
    add("dbname", params.dbname);
    add("connect_timeout", timeout);
    add("client_encoding", client_encoding);
    // The position depends on which optional values were added. With only host, port, dbname and
    // client_encoding before it, options lands at index 4; a user and a password move it to 6.
    const std::size_t options_at = keywords.size();
    add("options", options);
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    // expand_dbname 0: the database name is only ever a name, never a connection string.
    Connection connection(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (connection.connection_ && PQstatus(connection.connection_.get()) != CONNECTION_OK &&
        std::string_view(PQerrorMessage(connection.connection_.get()))
                .find("client_connection_check_interval") != std::string_view::npos) {
        // A server older than release 14 has no such check; the session goes without it there.
        values[options_at] = plain_options.c_str();
        // The second attempt uses the same parameters except for the options text, now without the
        // check interval. The assignment closes the failed first connection.
        connection = Connection(PQconnectdbParams(keywords.data(), values.data(), 0));
    }
    if (!connection.connection_) {
        return tl::unexpected(Error("connecting: the database client is out of memory"));
    }
    if (PQstatus(connection.connection_.get()) != CONNECTION_OK) {
        Error error = client_error(connection.connection_.get(), "connecting");
        return tl::unexpected(Error(without_password(error.text(), params.password)));
    }
    PQsetNoticeReceiver(connection.connection_.get(), ignore_notice, nullptr);
    return connection;
}

// Uses the extended protocol, which takes exactly one statement; exec_script is for several.
// Parameters travel as text apart from the SQL, so they need no quoting, and the server infers
// their types.
Result<Rows> Connection::exec(std::string_view sql, std::span<const Param> params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& param : params) {
        // A null pointer is how libpq is told of SQL NULL; an empty string stays an empty string.
        values.push_back(param.value() ? param.value()->c_str() : nullptr);
    }
    const std::string statement(sql);
    PGresult* first = PQexecParams(connection_.get(),
                                   statement.c_str(),
                                   static_cast<int>(values.size()),
                                   nullptr,
                                   values.data(),
                                   nullptr,
                                   nullptr,
                                   0);
    Result<Rows> rows = collect(connection_.get(), first, "running a statement");
    // Success records an empty code, so a failure from an earlier statement does not linger.
    note_sqlstate(rows ? std::string() : rows.error().sqlstate);
    return rows;
}

// Uses the simple protocol, so the text may hold several statements separated by semicolons and
// takes no parameters. Unless the script controls transactions itself, they run as one: a failing
// statement undoes those before it.
Result<void> Connection::exec_script(std::string_view sql) {
    const std::string script(sql);
    Result<void> done = run_simple(connection_.get(), script.c_str());
    note_sqlstate(done ? std::string() : done.error().sqlstate);
    return done;
}

void Connection::note_sqlstate(std::string sqlstate) {
    // 55P03 is PostgreSQL's lock_not_available, raised when lock_timeout runs out or a NOWAIT lock
    // cannot be had.
    if (sqlstate == "55P03") {
        ++lock_waits_ended_;
    }
    last_sqlstate_ = std::move(sqlstate);
}

// On success the connection stays in copy mode, so no other statement may run on it until the
// writer has finished or been destroyed.
Result<CopyWriter> Connection::copy_from(std::string_view copy_statement) {
    const std::string statement(copy_statement);
    PGresult* result = PQexec(connection_.get(), statement.c_str());
    if (result != nullptr && PQresultStatus(result) == PGRES_COPY_IN) {
        PQclear(result);
        return CopyWriter(connection_.get());
    }
    // Anything but COPY IN ends up here. A failed statement gives its own error; one that
    // succeeded, say a SELECT, has already run and is then refused for not being a copy.
    Result<Rows> rows = collect(connection_.get(), result, "starting COPY");
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    return tl::unexpected(Error("starting COPY: the statement is not a COPY FROM STDIN"));
}

Result<std::uint64_t>
Connection::copy_to(std::string_view copy_statement,
                    const std::function<Result<void>(std::string_view)>& sink) {
    const std::string statement(copy_statement);
    PGresult* started = PQexec(connection_.get(), statement.c_str());
    if (started == nullptr || PQresultStatus(started) != PGRES_COPY_OUT) {
        Result<Rows> rows = collect(connection_.get(), started, "starting COPY");
        if (!rows) {
            return tl::unexpected(std::move(rows).error());
        }
        return tl::unexpected(Error("starting COPY: the statement is not a COPY TO STDOUT"));
    }
    PQclear(started);
    std::optional<Error> sink_error;
    int got = 0;
    char* row = nullptr;
    // In this blocking mode a positive value is the length of one row, -1 means the data has ended
    // and -2 that reading failed.
    while ((got = PQgetCopyData(connection_.get(), &row, 0)) > 0) {
        // After the sink fails the remaining rows are still read and thrown away, because the
        // connection cannot take another statement before the copy has run out.
        if (!sink_error) {
            if (Result<void> taken = sink(std::string_view(row, static_cast<std::size_t>(got)));
                !taken) {
                sink_error = std::move(taken).error();
            }
        }
        // libpq allocates each row separately and it is freed here, so a sink that wants to keep
        // the text must copy it during its call.
        PQfreemem(row);
    }
    if (got == -2) {
        return tl::unexpected(client_error(connection_.get(), "reading COPY data"));
    }
    // The end of the data does not prove success: an error the server met midway arrives in this
    // final result. The sink's own failure is reported ahead of it.
    Result<Rows> rows = collect(connection_.get(), PQgetResult(connection_.get()), "ending COPY");
    if (sink_error) {
        return tl::unexpected(std::move(*sink_error));
    }
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    return rows->affected_rows();
}

// Must not be called while a transaction is open: PostgreSQL answers a nested BEGIN with a mere
// warning, which ignore_notice drops, and the inner commit would then end the outer transaction.
Result<Transaction> Connection::begin() {
    Result<void> begun = run_simple(connection_.get(), "BEGIN");
    if (!begun) {
        return tl::unexpected(std::move(begun).error());
    }
    return Transaction(connection_.get());
}

// The surrounding double quotes are part of the answer and inner ones are doubled: a"b becomes
// "a""b". It needs the connection because escaping depends on its encoding.
Result<std::string> Connection::quote_identifier(std::string_view name) {
    char* quoted = PQescapeIdentifier(connection_.get(), name.data(), name.size());
    if (quoted == nullptr) {
        return tl::unexpected(client_error(connection_.get(), "quoting an identifier"));
    }
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
}

// Includes the single quotes, so the text goes into SQL as it is: it's becomes 'it''s'. A value
// with a backslash comes back as an E'...' literal.
Result<std::string> Connection::quote_literal(std::string_view value) {
    char* quoted = PQescapeLiteral(connection_.get(), value.data(), value.size());
    if (quoted == nullptr) {
        return tl::unexpected(client_error(connection_.get(), "quoting a literal"));
    }
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
}

// Tells what the client knows so far and asks the server nothing: a connection that died while
// idle still looks open until a statement fails on it.
bool Connection::is_open() const {
    return connection_ && PQstatus(connection_.get()) == CONNECTION_OK;
}

std::optional<std::string> Connection::parameter_status(std::string_view name) const {
    const std::string key(name);
    const char* value = PQparameterStatus(connection_.get(), key.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

int Connection::backend_pid() const {
    return PQbackendPID(connection_.get());
}

// The handle holds its own copy of what a cancel request needs, so another thread can use it while
// this connection is busy with a statement. None is given for a connection that is not open.
std::optional<Canceller> Connection::canceller() const {
    pg_cancel* handle = is_open() ? PQgetCancel(connection_.get()) : nullptr;
    if (handle == nullptr) {
        return std::nullopt;
    }
    return Canceller(handle);
}

void Canceller::Free::operator()(pg_cancel* handle) const {
    PQfreeCancel(handle);
}

// Sends the request over a separate short connection. True means only that it was delivered: the
// statement may have finished already, and if it is stopped, the error goes to whoever ran it.
bool Canceller::cancel() const {
    std::array<char, 256> error{};
    return PQcancel(handle_.get(), error.data(), static_cast<int>(error.size())) == 1;
}

} // namespace door::pg
