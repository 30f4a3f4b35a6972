// The import of a CSV export with the built-in CSV mapping, against a plain COPY of exactly the
// rows that import wrote (its source records and staged rows, dumped after the run) into tables of
// the same columns without indexes; and the import's peak memory at 100,000 and 1,000,000 rows,
// each bring-in in a process of its own so that nothing else counts.
//
// usage: bench_intake [ROWS] [--app-settings]   (default 1000000; the memory comparison also
// imports ROWS / 10) The server is the beside cluster: TC_TEST_PG_HOST, _PORT, _USER, _PASSWORD
// (defaults localhost, 5432, tc_test, tc-test-password); the role must be able to create databases.
// With --app-settings the benchmark starts a server of its own with the memory settings the program
// gives a packed library's cluster on this computer, which is what a library on the default private
// cluster gets.

#include "bench.hpp"
#include "common/environment.hpp"
#include "common/install_paths.hpp"
#include "common/temp_dir.hpp"
#include "door/door.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/mapping.hpp"
#include "library/packed.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Set when the benchmark runs its own server: its socket folder.
std::string own_server_socket;

// The one place that decides which server is used: once own_server_socket is set, each later call
// leads to the benchmark's own server. libpq takes a host that begins with a slash as a socket
// folder; the port is PostgreSQL's default and the password is empty because that server is
// initialised with trust authentication.
door::pg::ConnectParams server(const std::string& database) {
    if (!own_server_socket.empty()) {
        return door::pg::ConnectParams{.host = own_server_socket,
                                       .port = 5432,
                                       .user = "tc_bench",
                                       .password = "",
                                       .dbname = database};
    }
    return door::pg::ConnectParams{
        .host = env_or("TC_TEST_PG_HOST", "localhost"),
        .port = static_cast<std::uint16_t>(std::stoi(env_or("TC_TEST_PG_PORT", "5432"))),
        .user = env_or("TC_TEST_PG_USER", "tc_test"),
        .password = env_or("TC_TEST_PG_PASSWORD", "tc-test-password"),
        .dbname = database};
}

// Being noreturn, it lets must() end its failure branch without a value to return.
[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "bench_intake: {}\n", what);
    std::exit(1);
}

// Unwraps a result or ends the program with the step's name and the error. The constexpr branch
// leaves out the move for a void result, which has no value to give.
template <typename T>
T must(door::pg::Result<T> result, std::string_view what) {
    if (!result) {
        die(fmt::format("{}: {}", what, result.failure_text()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// A throw-away server in a folder of its own, reachable only through its socket (mode 0700 folder),
// started with the program's memory settings for this computer.
struct OwnServer {
    // The order matters: initdb makes the data folder, the settings are added to its
    // configuration, the server starts with them, and only then is the socket folder made known to
    // server().
    explicit OwnServer(std::string folder_name)
        : folder(std::move(folder_name)) {
        const fs::path bin = library::packed::default_bin_dir({});
        const std::string data = folder + "/data";
        // Encoding and locale are fixed, so sorting and index work do not depend on the locale of
        // the computer.
        if (std::system(fmt::format("'{}/initdb' -D '{}' -U tc_bench --auth=trust -E UTF8 "
                                    "--locale=C.UTF-8 >/dev/null",
                                    bin.string(),
                                    data)
                            .c_str()) != 0) {
            die("initdb failed");
        }
        // Appended to the file initdb wrote: where a setting occurs twice in postgresql.conf, the
        // last one counts.
        std::ofstream conf(data + "/postgresql.conf", std::ios::app);
        conf << "listen_addresses = ''\nunix_socket_directories = '" << folder << "'\n";
        // sysconf gives -1 for a value it does not know, and the memory is then passed on as 0.
        // Otherwise it is pages times page size: 4,194,304 pages of 4,096 bytes make
        // 17,179,869,184 bytes, or 16 GiB.
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        const std::uint64_t memory =
            pages > 0 && page_size > 0
                ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                : 0;
        for (const auto& [name, value] : library::packed::settings_for_ram(memory)) {
            conf << name << " = '" << value << "'\n";
            fmt::print("server setting {} = {}\n", name, value);
        }
        // Closing flushes the lines to disk; the server reads the file as it starts, so this must
        // come before pg_ctl.
        conf.close();
        // The common part of the start and stop commands, kept for the destructor. With -w both
        // wait until the server is up or down.
        pg_ctl =
            fmt::format("'{}/pg_ctl' -D '{}' -l '{}/server.log' -w", bin.string(), data, folder);
        if (std::system((pg_ctl + " start >/dev/null").c_str()) != 0) {
            die("the benchmark's own server did not start");
        }
        own_server_socket = folder;
    }

    // The server must be down before its folder is removed, as it keeps its data, log and socket
    // there.
    ~OwnServer() {
        (void)std::system((pg_ctl + " -m fast stop >/dev/null").c_str());
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string folder;
    std::string pg_ctl;
};

// A database of its own, dropped at the end.
struct Database {
    // CREATE DATABASE needs a connection to some other database, so it goes through postgres. A
    // second connection then applies the schema scripts in the order schema_scripts() gives them.
    // Both connections are local and gone when the constructor ends.
    explicit Database(std::string database_name)
        : name(std::move(database_name)) {
        auto admin = must(door::pg::Connection::connect(server("postgres")), "connecting");
        must(admin.exec(fmt::format("CREATE DATABASE {}", name)), "creating the database");
        auto connection = must(door::pg::Connection::connect(server(name)), "connecting");
        for (const schema::SchemaScript& script : schema::schema_scripts()) {
            must(connection.exec_script(script.text), "applying the schema");
        }
    }

    // A database cannot be dropped from a connection to itself, hence postgres again; FORCE ends
    // sessions still connected to it. Errors are ignored here, so a failed drop does not hide the
    // benchmark's result.
    ~Database() {
        auto admin = door::pg::Connection::connect(server("postgres"));
        if (admin) {
            (void)admin->exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
        }
    }

    std::string name;
};

// Each field is worked out from the row number, so equal row counts give equal files. Row 1 has
// the number 1901.1, Painter 1, c. 1601-1611, 1 x 1 cm, CC0 and the end date 1651. The title holds
// a comma and the credit line doubled quotes, so the reader has to unquote on each row; every
// fifth row, from row 3 on, has an empty rights type.
void write_csv(const fs::path& path, std::int64_t rows) {
    std::ofstream out(path, std::ios::binary);
    out << "ObjectID,ObjectNumber,Title,DisplayName,Dated,Medium,Dimensions,CreditLine,"
           "Classification,"
           "RightsType,RightsStatement,EndDate,ImagePath\n";
    static const char* const rights[] = {
        "Public Domain", "CC0", "All rights reserved", "", "CC BY 4.0"};
    for (std::int64_t i = 1; i <= rows; ++i) {
        out << fmt::format(
            "{},{}.{},\"Still life, with lemons {}\",Painter {},c. {}-{},Oil on canvas,"
            "{} x {} cm,\"Gift of the \"\"Friends\"\"\",Painting,{},Statement "
            "{},{},images/{}.jpg\n",
            i,
            1900 + i % 120,
            i % 997,
            i,
            i % 5000,
            1600 + i % 300,
            1610 + i % 300,
            i % 300,
            i % 200,
            rights[i % 5],
            i % 13,
            1650 + i % 350,
            i);
    }
}

import::mapping::Mapping builtin_mapping(){
    std::ifstream in(common::share_folder() / "mappings" / "tms-objects-csv" / "mapping.json");
std::stringstream text;
text << in.rdbuf();
auto mapping = import::mapping::Mapping::parse(text.str());
if (!mapping) {
    die("the built-in CSV mapping: " + mapping.failure_text());
}
return *mapping;
} // namespace

// One bring-in, start to ready, in this process; gives its wall time in milliseconds.
double import_file(const std::string& database, const fs::path& file) {
    auto pool = std::make_shared<door::Pool>(server(database), 2);
    const import::mapping::Mapping mapping = builtin_mapping();
    // The clock starts after the pool is made and the mapping is parsed, so neither is in the wall
    // time.
    const auto started = Clock::now();
    auto run_id = import::intake::engine::import_start(
        *pool, mapping, file.string(), "import:tms-objects-csv");
    if (!run_id) {
        die("starting: " + run_id.failure_text());
    }
    // Drives the run made by import_start in this process; the wall time ends when it returns.
    auto driven =
        import::intake::engine::run_loop(pool,
                                         *run_id,
                                         std::make_shared<const import::mapping::Mapping>(mapping),
                                         file.string(),
                                         nullptr,
                                         common::Environment({}));
    if (!driven) {
        die("importing: " + driven.failure_text());
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// What one child process reports: ms is its own wall clock around the import, while cpu_ms and
// peak_kib come from the kernel and cover the child's whole life. The work of the database server
// is in neither of those two, as it runs in other processes.
struct Measured {
    double ms = 0;
    double cpu_ms = 0;
    long peak_kib = 0;
};

// The bring-in in a child process: its time comes back through a pipe, its peak memory from wait4.
Measured import_in_child(const std::string& database, const fs::path& file) {
    int ends[2];
    if (pipe(ends) != 0) {
        die("pipe");
    }
    // The child begins with a copy of the parent's memory, so the parent should hold little at
    // this point: main makes its large dumps only after both imports. The child opens its database
    // connections itself, in import_file, as a libpq connection must not be shared across a fork.
    const pid_t pid = fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid == 0) {
        close(ends[0]);
        // If the import fails, die() ends the child before it writes, and the parent sees the pipe
        // close without a number.
        const double ms = import_file(database, file);
        (void)!write(ends[1], &ms, sizeof ms);
        // Ends the child here and not through main, where its copies of the Database and OwnServer
        // objects would drop databases and stop the server that the parent still uses.
        _exit(0);
    }
    // The parent must close its writing end; otherwise the read below would wait for ever after a
    // child that ended without writing.
    close(ends[1]);
    Measured measured;
    // Waits until the child has finished its import. Fewer bytes than a whole double mean that it
    // ended early.
    if (read(ends[0], &measured.ms, sizeof measured.ms) !=
        static_cast<ssize_t>(sizeof measured.ms)) {
        die("the import process ended without a result");
    }
    close(ends[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. Usage summed over all children would mix the small
    // run's peak into the large run's.
    wait4(pid, &status, 0, &usage);
    // Linux gives ru_maxrss in KiB.
    measured.peak_kib = usage.ru_maxrss;
    const auto ms_of = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1000.0 +
               static_cast<double>(time.tv_usec) / 1000.0;
    };
    // User plus system time. A time of 2 s and 500,000 µs becomes 2000 + 500 = 2500 ms.
    measured.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    return measured;
}

// The whole table in COPY text form.
std::string dump(const std::string& database, const std::string& copy_out) {
    const std::string conninfo =
        fmt::format("host='{}' port={} user='{}' password='{}' dbname='{}'",
                    server(database).host,
                    server(database).port,
                    server(database).user,
                    server(database).password,
                    database);
    // Uses libpq directly to read COPY output. PQconnectdb reports a failed connection through the
    // status, which is checked next.
    PGconn* connection = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        die(std::string("dump: ") + PQerrorMessage(connection));
    }
    PGresult* started = PQexec(connection, copy_out.c_str());
    if (PQresultStatus(started) != PGRES_COPY_OUT) {
        die(std::string("dump: ") + PQerrorMessage(connection));
    }
    PQclear(started);
    std::string out;
    char* line = nullptr;
    int size = 0;
    // With 0 as its last argument the call waits for a whole row. In text form the row comes with
    // its newline, which split_lines and the row count in main rely on. libpq allocates each
    // buffer, so each has to be freed.
    while ((size = PQgetCopyData(connection, &line, 0)) > 0) {
        out.append(line, static_cast<std::size_t>(size));
        PQfreemem(line);
    }
    // Fetches the command's closing result after the last row; PQclear accepts null.
    PQclear(PQgetResult(connection));
    PQfinish(connection);
    return out;
}

// Splits COPY text into `parts` runs of whole lines of about equal size.
std::vector<std::string_view> split_lines(const std::string& lines, std::size_t parts) {
    std::vector<std::string_view> pieces;
    const std::size_t target = lines.size() / std::max<std::size_t>(parts, 1) + 1;
    std::size_t begin = 0;
    while (begin < lines.size()) {
        std::size_t end = std::min(lines.size(), begin + target);
        // The search begins on the last byte inside the target, so a piece that already ends with
        // a newline does not take in one more line. COPY text writes a newline inside a value as
        // an escape, so a raw one always ends a row.
        end = lines.find('\n', end == 0 ? 0 : end - 1);
        end = end == std::string::npos ? lines.size() : end + 1;
        pieces.emplace_back(lines.data() + begin, end - begin);
        begin = end;
    }
    return pieces;
}

// COPY of the dumped rows into tables of the same columns, in `batches` transactions. Bare tables
// have no index, key or trigger; otherwise they carry the import tables' keys, indexes and the
// staged rows' statement trigger, so the difference to the import is what the import itself adds.
double copy_baseline(const std::string& database,
                     const std::string& records,
                     const std::string& staged,
                     bool bare,
                     std::size_t batches) {
    auto connection = must(door::pg::Connection::connect(server(database)), "connecting");
    const std::string prefix = bare ? "base" : "keyed";
    if (bare) {
        // LIKE copies the columns, and INCLUDING DEFAULTS their defaults, but no indexes.
        must(connection.exec_script(
                 "CREATE TABLE base_source_records (LIKE source_records INCLUDING DEFAULTS); "
                 "CREATE TABLE base_staged_set_rows (LIKE trezzolane_workspace.staged_set_rows "
                 "INCLUDING DEFAULTS)"),
             "making the baseline tables");
    } else {
        // INCLUDING ALL brings the indexes along but never triggers, so the statement trigger is
        // made by hand on the copy, with the same function the staged rows use.
        must(connection.exec_script(
                 "CREATE TABLE keyed_source_records (LIKE source_records INCLUDING ALL); "
                 "CREATE TABLE keyed_staged_set_rows (LIKE trezzolane_workspace.staged_set_rows "
                 "INCLUDING ALL); "
                 "CREATE TRIGGER keyed_forget_plan AFTER INSERT ON keyed_staged_set_rows "
                 "REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT "
                 "EXECUTE FUNCTION trezzolane_workspace.staged_rows_forget_plan()"),
             "making the keyed tables");
    }
    const std::vector<std::string_view> record_parts = split_lines(records, batches);
    const std::vector<std::string_view> staged_parts = split_lines(staged, batches);
    // COPY text is matched by position, so both column lists must stay in the same order as those
    // of the dumps in main.
    const std::string copy_records =
        fmt::format("COPY {}_source_records (source, source_id, version, raw, raw_sha256, "
                    "import_run_id, row_no, work_id, held_reason) FROM STDIN",
                    prefix);
    const std::string copy_staged =
        fmt::format("COPY {}_staged_set_rows (set_id, n, op, work_id, source, source_id, "
                    "field, value, source_type, layer, reference, confidence) FROM STDIN",
                    prefix);
    // Tables are made and the text is split by now; the clock covers only the transactions.
    const auto started = Clock::now();
    // Each round is one transaction with one piece of records and one of staged rows. The lists
    // can differ in length, so the loop follows the longer one and the shorter is skipped once it
    // runs out.
    for (std::size_t part = 0; part < std::max(record_parts.size(), staged_parts.size()); ++part) {
        auto transaction = must(connection.begin(), "begin");
        for (const auto& [statement, pieces] :
             {std::pair{&copy_records, &record_parts}, {&copy_staged, &staged_parts}}) {
            if (part < pieces->size()) {
                // One connection carries one COPY at a time, so this one must be finished before
                // the next statement or the commit.
                auto writer = must(connection.copy_from(*statement), "copy");
                must(writer.write_lines((*pieces)[part]), "copy");
                (void)must(writer.finish(), "copy");
            }
        }
        must(transaction.commit(), "commit");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

} // namespace

int main(int argc, char** argv) {
    std::int64_t rows = 1'000'000;
    bool app_settings = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--app-settings") {
            app_settings = true;
        } else {
            rows = std::stoll(argv[i]);
        }
    }
    // Declared before the databases because locals are destroyed in reverse order: the databases
    // are dropped first, while the server still runs.
    std::optional<OwnServer> own;
    if (app_settings) {
        // Under /tmp whatever TMPDIR says: the socket path must stay short.
        std::string folder = "/tmp/tc-bench-pg-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) {
            die("making a folder for the server");
        }
        own.emplace(folder);
    }
    const std::int64_t small_rows = rows / 10;
    auto temp = common::TempDir::create("tc-bench-intake");
    if (!temp) {
        die(temp.failure_text());
    }
    const fs::path large = temp->path() / "large.csv";
    const fs::path small = temp->path() / "small.csv";
    write_csv(large, rows);
    write_csv(small, small_rows);

    // The process id keeps the names apart from those of another run on the same server.
    const std::string stem = fmt::format("tc_bench_intake_{}", getpid());
    Database small_db(stem + "_small");
    Database large_db(stem + "_large");

    // Each import has an empty database of its own, and they run one after the other, so neither
    // meets the other's rows or load.
    const Measured small_run = import_in_child(small_db.name, small);
    const Measured large_run = import_in_child(large_db.name, large);

    fmt::print("import: {:.0f} records per second; the import process used {:.0f} ms of processor "
               "time in {:.0f} ms\n",
               static_cast<double>(rows) * 1000.0 / large_run.ms,
               large_run.cpu_ms,
               large_run.ms);
    // A ratio near 1 means that memory does not grow with the number of rows, though the large
    // file has ten times as many.
    fmt::print("peak memory: {:.1f} MiB at {} rows, {:.1f} MiB at {} rows: {:.2f}x\n",
               large_run.peak_kib / 1024.0,
               rows,
               small_run.peak_kib / 1024.0,
               small_rows,
               small_run.peak_kib > 0 ? static_cast<double>(large_run.peak_kib) /
                                            static_cast<double>(small_run.peak_kib)
                                      : 0.0);
    const std::string records =
        dump(large_db.name,
             "COPY source_records (source, source_id, version, raw, raw_sha256, import_run_id, "
             "row_no, work_id, held_reason) TO STDOUT");
    const std::string staged = dump(large_db.name,
                                    "COPY trezzolane_workspace.staged_set_rows (set_id, n, op, "
                                    "work_id, source, source_id, field, value, source_type, layer, "
                                    "reference, confidence) TO STDOUT");
    // Each row ends in one raw newline, so counting them counts the rows.
    const std::size_t staged_rows =
        static_cast<std::size_t>(std::count(staged.begin(), staged.end(), '\n'));
    const double baseline = copy_baseline(large_db.name, records, staged, true, 1);
    // Rounds up: 1,000,000 rows give 500 batches, and 2,001 rows give 4,000 / 2,000 = 2.
    const std::size_t batches = static_cast<std::size_t>((rows + 1999) / 2000);
    // The base_ and keyed_ prefixes let both baselines stand in the large library's database
    // beside the import's own tables.
    const double keyed = copy_baseline(large_db.name, records, staged, false, batches);

    bench::report(fmt::format("import of {} CSV rows ({} staged rows)", rows, staged_rows),
                  large_run.ms,
                  "COPY of the rows it wrote into index-free tables",
                  baseline);
    bench::report(
        fmt::format("import of {} CSV rows", rows),
        large_run.ms,
        fmt::format(
            "COPY of the same rows into tables with the import tables' keys, indexes and trigger, "
            "in {} transactions",
            batches),
        keyed);
    return 0;
}
