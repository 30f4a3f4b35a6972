// One backup of a library of 100,000 works with text of real length (a title, an artist, and a
// description of about 800 characters as a fact of each work; an archive event for every tenth),
// against pg_dump -Fc of the same database piped through AES-256-GCM into a file and synced; and
// one check of that backup, against pg_restore of a plain dump of the same database into a new
// database that is then dropped; both while another library on the same server takes writes all
// the while, in the same run. The backup also takes its snapshot and counts, checks the sealed file
// with pg_restore --list and a full authentication, and writes its counts file; the check also
// marks and comments its scratch database, opens the sealed file into pg_restore and counts.
//
//   bench_backup [works]     another size of library
//
// The server is the beside cluster of the tests (bench_server.hpp).

#include "backup/check.hpp"
#include "backup/daily.hpp"
#include "backup/tool_runs.hpp"
#include "bench.hpp"
#include "bench_server.hpp"
#include "common/child.hpp"
#include "common/temp_dir.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/packed.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// It returns false like the shared function it calls, so a bool function or a timed lambda can
// report and stop in one return statement; median_ms turns that false into a negative median.
bool report_failure(std::string_view step, const common::Failure& failure) {
    return bench_server::report_failure("backup", step, failure);
}

constexpr int default_works = 100'000;
// With three runs the median is the middle of the sorted times, so one slow or one fast run does
// not move the result.
constexpr int runs = 3;

// A fresh library database with the schema scripts and the works; dropped when it goes.
class Library {
public:
    // Only stores its arguments; nothing exists on the server until create() is called.
    Library(door::pg::ConnectParams admin, std::string name)
        : admin_(std::move(admin))
        , name_(std::move(name)) {}

    // Not copyable, because a copy's destructor would drop the database while the original still
    // uses it.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Connects through admin_, not to the library itself, since PostgreSQL cannot drop the
    // database a session is connected to. IF EXISTS covers a create() that stopped before the
    // database was made, and FORCE ends sessions still open in it. A failure here is ignored.
    ~Library() {
        if (auto admin = door::pg::Connection::connect(admin_)) {
            (void)admin->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
        }
    }

    bool create(int works) {
        auto admin = door::pg::Connection::connect(admin_);
        if (!admin) {
            return report_failure("connecting", admin.error());
        }
        // PostgreSQL refuses both statements inside a transaction block, so each goes to the
        // server as a script of its own. Dropping first clears a leftover of the same name.
        for (const std::string& statement :
             {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_),
              fmt::format("CREATE DATABASE {}", name_)}) {
            if (auto made = admin->exec_script(statement); !made) {
                return report_failure("creating the database", made.error());
            }
        }
        // A copy with only the database name changed; admin_ has to keep the admin database for
        // the destructor.
        door::pg::ConnectParams params = admin_;
        params.dbname = name_;
        auto connection = door::pg::Connection::connect(params);
        if (!connection) {
            return report_failure("connecting", connection.error());
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto done = connection->exec_script(script.text); !done) {
                return report_failure(script.name, done.error());
            }
        }
        // The ids are computed from the number, md5('w' || g) read as a uuid, so facts and events
        // point at their works without reading ids back. The setting and the advisory lock both
        // last only until COMMIT, which is why everything sits in one transaction. For 100,000
        // works this gives 200,000 facts and, with g stepping 1, 11, 21 and so on, 10,000 events.
        // A description is a 118-character sentence repeated 8 times, 944 characters.
        const std::string fill = fmt::format(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title, artist_display, source, source_id)
                SELECT md5('w' || g)::uuid,
                       'Study of a harbour at dusk with fishing boats, number ' || g,
                       'Workshop of a painter of the northern school ' || (g % 700), 'museum',
                       g::text
                FROM generate_series(1, {0}) g;
            INSERT INTO art_facts (work_id, field, value, source_type, layer)
                SELECT md5('w' || g)::uuid, f.field,
                       to_jsonb(CASE f.field WHEN 'title'
                                THEN 'Study of a harbour at dusk with fishing boats, number ' || g
                                ELSE repeat('Oil on canvas, laid down on panel; the harbour seen '
                                            || 'from the east pier at low tide, ' || md5(g::text)
                                            || '. ', 8)
                                END), 'museum', 'museum'
                FROM generate_series(1, {0}) g, (VALUES ('title'), ('description')) f(field);
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer,
                                        value, action, actor)
                SELECT 'work', md5('w' || g)::uuid, 'title', 'museum', 'museum',
                       to_jsonb('Work ' || g), 'assert', 'bench'
                FROM generate_series(1, {0}, 10) g;
            COMMIT;)sql",
                                             works);
        if (auto done = connection->exec_script(fill); !done) {
            return report_failure("adding the works", done.error());
        }
        // VACUUM cannot run inside a transaction, so it follows the fill as its own script. It
        // settles the new tables and their statistics before any timing starts.
        if (auto done = connection->exec_script("VACUUM ANALYZE"); !done) {
            return report_failure("vacuum", done.error());
        }
        return true;
    }

    [[nodiscard]] const std::string& name() const { return name_; }

private:
    door::pg::ConnectParams admin_;
    std::string name_;
};

// pg_dump -Fc of the database, its output encrypted with AES-256-GCM as one stream (a random
// nonce, the tag at the end) into a new file that is synced before it counts as written.
bool dump_encrypted(const door::Command& dump, const fs::path& path, const backup::seal::Key& key) {
    // Only standard output is piped. Standard error is discarded, so a failing pg_dump is known by
    // its exit status alone, checked at the end.
    auto child = common::Child::spawn(common::SpawnOptions{.program = dump.program,
                                                           .arguments = dump.args,
                                                           .environment = dump.environment,
                                                           .standard_input = common::Stream::null,
                                                           .standard_output = common::Stream::pipe,
                                                           .standard_error = common::Stream::null,
                                                           .passed = dump.passed});
    if (!child) {
        return report_failure("pg_dump", child.error());
    }
    common::UniqueFd output = child->take_stdout();
    // O_EXCL refuses a path that already exists, so the caller must give a new name for each dump.
    // A failed open is not reported here; it makes `fine` false below.
    const common::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
    // Twelve bytes is the default nonce length for GCM in OpenSSL, so no length has to be set. It
    // is drawn anew for each dump because the runs share one key, and GCM must not see the same
    // key and nonce twice.
    std::array<unsigned char, 12> nonce{};
    // The steps run left to right and stop at the first failure. The nonce goes out first, so the
    // file is nonce, ciphertext, tag: a dump of 1,000 bytes makes 12 + 1,000 + 16 = 1,028 bytes.
    bool fine =
        file && cipher && RAND_bytes(nonce.data(), nonce.size()) == 1 &&
        EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) ==
            1 &&
        ::write(file.get(), nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    std::vector<unsigned char> plain(backup::seal::chunk_plaintext_size);
    std::vector<unsigned char> sealed(plain.size() + 16);
    while (fine) {
        const ssize_t got = ::read(output.get(), plain.data(), plain.size());
        // A signal interrupted the read before any data came; nothing is lost, so it is tried
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the pipe and leaves `fine` true; a negative count is a read error.
        if (got <= 0) {
            fine = got == 0;
            break;
        }
        int length = 0;
        // GCM gives out as many bytes as it takes in, so `length` equals `got`. A write of fewer
        // bytes counts as a failure.
        fine =
            EVP_EncryptUpdate(
                cipher.get(), sealed.data(), &length, plain.data(), static_cast<int>(got)) == 1 &&
            ::write(file.get(), sealed.data(), static_cast<std::size_t>(length)) == length;
    }
    std::array<unsigned char, 16> tag{};
    int length = 0;
    // The final step adds no ciphertext in GCM, but the tag can be fetched only after it. The sync
    // is part of the timed work, so the baseline pays for reaching the disk too.
    fine = fine && EVP_EncryptFinal_ex(cipher.get(), sealed.data(), &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, tag.size(), tag.data()) == 1 &&
           ::write(file.get(), tag.data(), tag.size()) == static_cast<ssize_t>(tag.size()) &&
           ::fdatasync(file.get()) == 0;
    // Closed before waiting: if the loop stopped early, pg_dump may be blocked on a full pipe, and
    // the wait would never end. With the reading end closed its write fails and it exits.
    output.reset();
    const auto exit = child->wait();
    // The end of the pipe looks the same for a finished dump and for one that died midway; only
    // the exit status tells them apart.
    if (!exit || !exit->success()) {
        fmt::print(stderr, "backup: pg_dump failed\n");
        return false;
    }
    if (!fine) {
        fmt::print(stderr, "backup: encrypting the dump failed\n");
    }
    return fine;
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so `bench_backup abc` fails the works > 0 test
    // and server() prints the usage.
    const int works = argc > 1 ? std::atoi(argv[1]) : default_works;
    auto prepared = bench_server::server("backup", works > 0);
    if (!prepared) {
        return 1;
    }
    const door::pg::ConnectParams& admin = prepared->admin;
    const common::TempDir& scratch = prepared->scratch;
    const fs::path& home = prepared->home;
    const fs::path& bin = prepared->bin;

    // The process id in the names keeps two benchmarks running at once from dropping each other's
    // databases.
    Library library(admin, fmt::format("tc_bench_backup_{}", getpid()));
    Library busy(admin, fmt::format("tc_bench_backup_busy_{}", getpid()));
    // The busy library needs exactly these 1,000 works: OtherWrites goes round the ids of works 1
    // to 1000 (n % 1000 + 1).
    if (!library.create(works) || !busy.create(1000)) {
        return 1;
    }
    // One key for the whole run, used by the baseline's encryption and handed to the backup and
    // the check through `surroundings`.
    const backup::seal::Key key = [] {
        backup::seal::Key made{};
        RAND_bytes(made.data(), made.size());
        return made;
    }();
    // HOME is the private folder where server() wrote the password file for the PostgreSQL
    // programs.
    const backup::Surroundings surroundings{
        .door = door::Setup{.real_app_support_dir = scratch.path() / "support",
                            .environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}},
                            .app_password = {}},
        .backup_key = [key] {
            return common::Result<backup::seal::Key>(key);
        }};
    // The backup and the check share this subject, so the check looks in the same library folder
    // the backup wrote to.
    const backup::Subject subject{.programs_folder = bin,
                                  .target = "local",
                                  .database = library.name(),
                                  .library_folder = scratch.path() / "library"};

    // Writing starts here, on its own thread. Declared after `busy`, it is destroyed first, so the
    // thread is joined before that database is dropped.
    bench_server::OtherWrites writes("backup", admin, busy.name());
    // A lambda, so that an early stop inside it still reaches the count of writes printed below.
    const auto measure = [&]() -> bool {
        int n = 0;
        const double baseline_ms = bench::median_ms(runs, [&] {
            auto dump = door::pg_tool(surroundings.door, bin, "pg_dump", "local", library.name());
            if (!dump) {
                return report_failure("pg_dump", dump.error());
            }
            dump->command.args.insert(dump->command.args.end(),
                                      {"-Fc", "--no-owner", library.name()});
            const fs::path path = scratch.path() / fmt::format("plain-{}.enc", n++);
            // The result is kept so that the file is removed whether or not the dump worked.
            const bool done = dump_encrypted(dump->command, path, key);
            fs::remove(path);
            return done;
        });
        // Each run removes its backups, so none is left after the last one; that is why another is
        // made, untimed, before the check is measured.
        const double backup_ms = bench::median_ms(runs, [&] {
            auto made = backup::run_backup(surroundings, subject);
            if (!made) {
                return report_failure("run_backup", made.error());
            }
            // Backups made within one second would share a name.
            fs::remove_all(backup::backups_folder(subject.library_folder));
            return true;
        });
        // A negative median means a run stopped, and its reason is already printed.
        if (baseline_ms < 0 || backup_ms < 0) {
            return false;
        }
        bench::report(fmt::format("backup of {} works, another library writing", works),
                      backup_ms,
                      "pg_dump -Fc | AES-256-GCM",
                      baseline_ms);

        // The check reads the newest backup; its baseline restores a plain dump of the same
        // database into a new database and drops it.
        if (auto made = backup::run_backup(surroundings, subject); !made) {
            return report_failure("run_backup", made.error());
        }
        // Dumped once, outside the timing, and read by every restore of the baseline.
        const fs::path plain = scratch.path() / "plain.dump";
        auto dump = door::pg_tool(surroundings.door, bin, "pg_dump", "local", library.name());
        if (!dump) {
            return report_failure("pg_dump", dump.error());
        }
        dump->command.args.insert(dump->command.args.end(),
                                  {"-Fc", "--no-owner", "-f", plain.string(), library.name()});
        if (auto dumped = backup::run(dump->command, "pg_dump"); !dumped) {
            return report_failure("pg_dump", dumped.error());
        }
        // One name serves all the runs: a run that succeeds has dropped the database before the
        // next creates it.
        const std::string copy = fmt::format("tc_bench_backup_copy_{}", getpid());
        const auto in_postgres = [&](const std::string& sql) {
            auto connection = door::pg::Connection::connect(admin);
            if (!connection) {
                return report_failure("connecting", connection.error());
            }
            if (auto done = connection->exec_script(sql); !done) {
                return report_failure(sql, done.error());
            }
            return true;
        };
        const double restore_ms = bench::median_ms(runs, [&] {
            if (!in_postgres(fmt::format("CREATE DATABASE {}", copy))) {
                return false;
            }
            auto restore = door::pg_tool(surroundings.door, bin, "pg_restore", "local", copy);
            if (!restore) {
                return report_failure("pg_restore", restore.error());
            }
            // Without --exit-on-error pg_restore carries on past errors; here the first one ends
            // the run.
            restore->command.args.insert(
                restore->command.args.end(),
                {"--no-owner", "--exit-on-error", "-d", copy, plain.string()});
            // The outcome is held back until the copy is dropped, so a failed restore does not
            // leave its database behind.
            const auto done = backup::run(restore->command, "pg_restore");
            return in_postgres(fmt::format("DROP DATABASE {} WITH (FORCE)", copy)) &&
                   (done || report_failure("pg_restore", done.error()));
        });
        const double check_ms = bench::median_ms(runs, [&] {
            auto checked = backup::check_newest(surroundings, subject);
            if (!checked) {
                return report_failure("check_newest", checked.error());
            }
            // A check can complete and still find that the backup does not hold what it should;
            // that stops the benchmark as an error would.
            return checked->reads ||
                   report_failure("check_newest", common::Failure("the counts differ"));
        });
        if (restore_ms < 0 || check_ms < 0) {
            return false;
        }
        bench::report(
            fmt::format("check of the backup of {} works, another library writing", works),
            check_ms,
            "createdb + pg_restore + dropdb",
            restore_ms);
        return true;
    };
    const bool measured = measure();
    // Printed even when measuring failed. A count of 0 means the timings were taken without the
    // other library's load.
    fmt::print("the other library's writes during the run: {}\n", writes.count());
    return measured ? 0 : 1;
}
