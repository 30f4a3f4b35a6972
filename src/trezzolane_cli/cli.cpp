/*
 * Reads a command line against a table of command shapes, runs the one command it names and turns
 * the outcome into an exit status. run() finds the Shape, parse() sorts the arguments into a
 * Parsed, and flags_of() lays the options out again for the flag readers. The commands themselves
 * return a Result and leave printing the error line to run(). Those that need a database reach it
 * through the door's setup in the Tool, which also shares one Credentials object between that
 * setup and the commands.
 */
#include "trezzolane_cli/cli.hpp"

#include "common/app_identity.hpp"
#include "common/app_support.hpp"
#include "common/text.hpp"
#include "library/layout.hpp"
#include "library/registry.hpp"
#include "rings/batch.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/source_db.hpp"
#include "schema/schema_scripts.hpp"
#include "trezzolane_cli/self_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <variant>

namespace trezzolane_cli {

namespace {

using common::Result;

constexpr std::uint64_t default_chunk = 500;

// The shape of one command's arguments: how many plain ones it takes, the options that take a
// value and the switches.
struct Shape {
    std::string_view name;
    std::string_view usage;
    std::string_view about;
    // An exact count: parse() refuses one more as well as one fewer.
    std::size_t positionals;
    // Names are written with their dashes and compared with whole arguments, so "--db=name"
    // matches nothing and is refused as an unknown option.
    std::vector<std::string_view> valued;
    std::vector<std::string_view> switches;
};

// The list is built on the first call and lives until the program ends, so the pointers from
// shape_of() and the usage views in UsageError stay valid. A new command needs an entry here and
// also a branch in run(), which treats whatever it has not matched by name as apply-batch.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all{
        {.name = "check-target",
         .usage = "usage: trezzolane-cli check-target <target> <database-name>",
         .about = "Resolve a target and a database name as the program would; connects nowhere.",
         .positionals = 2,
         .valued = {},
         .switches = {}},
        {.name = "self-check",
         .usage = "usage: trezzolane-cli self-check",
         .about = "Check that the installed runtimes start and answer.",
         .positionals = 0,
         .valued = {},
         .switches = {}},
        {.name = "migrate",
         .usage = "usage: trezzolane-cli migrate --db <database-name> [--target local]",
         .about = "Apply the archive, app and groups schemas to a library database.",
         .positionals = 0,
         .valued = {"--db", "--target"},
         .switches = {}},
        {.name = "apply-batch",
         .usage = "usage: trezzolane-cli apply-batch <csv> --db <database-name> [--target local] "
                  "--batch <id> [--chunk <rows>] [--apply]",
         .about = "Check a batch of licences and, with --apply, write it.",
         .positionals = 1,
         .valued = {"--db", "--target", "--batch", "--chunk"},
         .switches = {"--apply"}},
    };
    return all;
}

const Shape* shape_of(std::string_view name) {
    for (const Shape& shape : shapes()) {
        if (shape.name == name) {
            return &shape;
        }
    }
    return nullptr;
}

bool is_help(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

// A command line that does not fit its shape: exit status 2, the reason and the usage on standard
// error.
struct UsageError {
    std::string reason;
    std::string_view usage;
};

// One command's arguments read against its shape.
struct Parsed {
    std::vector<std::string> positionals;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> switches;
    bool help = false;
};

// Walks the arguments once from index 2, after the program and the command. The first misfit ends
// the reading, so only one reason is ever reported.
std::variant<Parsed, UsageError> parse(const Shape& shape, const Arguments& arguments) {
    Parsed parsed;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help wins over whatever follows it and over missing arguments, but not over a misfit
        // before it: "migrate --help extra" shows the help, while "migrate extra --help" is a
        // usage error.
        if (is_help(argument)) {
            parsed.help = true;
            return parsed;
        }
        const bool valued =
            std::find(shape.valued.begin(), shape.valued.end(), argument) != shape.valued.end();
        const bool switched = std::find(shape.switches.begin(), shape.switches.end(), argument) !=
                              shape.switches.end();
        if (valued || switched) {
            // A repeated option is refused rather than letting one of its values win silently;
            // this must come before either container is changed.
            if (parsed.values.contains(argument) || parsed.switches.contains(argument)) {
                return UsageError{fmt::format("{} is given twice", argument), shape.usage};
            }
            if (switched) {
                parsed.switches.insert(argument);
                continue;
            }
            if (i + 1 == arguments.size()) {
                return UsageError{fmt::format("{} needs a value", argument), shape.usage};
            }
            // The next argument is taken as the value whatever it looks like, and the index moves
            // past it so that it is not read again as an argument of its own.
            parsed.values.emplace(argument, arguments[++i]);
            continue;
        }
        // A lone "-" is let through as a plain argument; anything longer that starts with a dash
        // and is not in the shape is refused here, before it could be counted as one.
        if (argument.size() > 1 && argument.front() == '-') {
            return UsageError{
                fmt::format("{} does not take the option {}", shape.name, door::quoted(argument)),
                shape.usage};
        }
        if (parsed.positionals.size() == shape.positionals) {
            return UsageError{
                fmt::format("{} takes no further argument: {}", shape.name, door::quoted(argument)),
                shape.usage};
        }
        parsed.positionals.push_back(argument);
    }
    if (parsed.positionals.size() < shape.positionals) {
        return UsageError{fmt::format("{} is missing an argument", shape.name), shape.usage};
    }
    return parsed;
}

// The command line as the flag readers take it: the program and the given options only.
Arguments flags_of(const Parsed& parsed) {
    Arguments out{"trezzolane-cli"};
    for (const auto& [name, value] : parsed.values) {
        out.push_back(name);
        out.push_back(value);
    }
    return out;
}

std::string help_text() {
    std::string text = fmt::format("{}\n\nCommands:\n", usage_text);
    for (const Shape& shape : shapes()) {
        // The column is 14 wide and the longest name, check-target, has 12 characters, which
        // leaves at least two spaces before the description; a longer name needs a wider column.
        text += fmt::format("  {:<14}{}\n", shape.name, shape.about);
    }
    text += "\nOptions:\n  -h, --help     Show this help, or a command's with <command> --help.\n"
            "  -V, --version  Show the version.\n";
    return text;
}

constexpr std::size_t samples = 5;

// Runs one schema script as one batch on a connection of its own; the failure as Ring 1 shows it
// ("database error: ...") or, with `plain`, as the pool and client give it.
Result<void> run_batch(door::Pool& pool, std::string_view sql, bool plain) {
    auto lease = pool.get();
    if (!lease) {
        // Both failure points, getting a connection and running the script, follow the same choice
        // of wording.
        return plain ? common::fail(lease.error())
                     : common::fail(rings::RingError::from(lease.error()).display());
    }
    auto done = (*lease)->exec_script(sql);
    if (!done) {
        // The server's sentence as a plain failure: only the text goes on.
        return plain ? common::fail(done.error().text())
                     : common::fail(rings::RingError::from(done.error()).display());
    }
    return common::ok();
}

} // namespace

std::optional<std::string> flag(const Arguments& arguments, std::string_view name) {
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    if (found == arguments.end() || std::next(found) == arguments.end()) {
        return std::nullopt;
    }
    return *std::next(found);
}

Result<std::string> resolve_db_flag(const Arguments& arguments,
                                    const common::Environment& environment) {
    if (const auto database = flag(arguments, "--db")) {
        // The name is checked before anything else sees it, and a refused value is quoted in the
        // message.
        if (door::name_ok(*database)) {
            return *database;
        }
        return common::fail("REFUSING TO CONNECT: --db takes a DATABASE NAME (lowercase letters, "
                            "digits, underscores only); no address is accepted anywhere in this "
                            "tool, got {}",
                            door::quoted(*database));
    }
    // Looked at only when --db is absent, to tell someone who still sets the variable what to pass
    // now. Its value stays out of the message, and one that is not UTF-8 gets the plain "no --db
    // given".
    const auto url = environment.get("ART_DATABASE_URL");
    if (url && common::is_utf8(*url)) {
        return common::fail("REFUSING TO CONNECT: ART_DATABASE_URL is no longer read; pass --db "
                            "<database-name> (and --target local), not an address");
    }
    return common::fail("no --db given");
}

Result<std::string> resolve_target_flag(const Arguments& arguments) {
    const auto target = flag(arguments, "--target");
    if (!target) {
        return std::string("local");
    }
    if (door::name_ok(*target)) {
        return *target;
    }
    return common::fail("REFUSING TO CONNECT: --target takes a target NAME (lowercase letters, "
                        "digits, underscores only), got {}",
                        door::quoted(*target));
}

std::uint64_t chunk_flag(const Arguments& arguments) {
    auto value = flag(arguments, "--chunk");
    if (!value) {
        return default_chunk;
    }
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    // A lone "+" or an empty value has no digits left and falls back to the default instead of
    // counting as 0.
    if (digits.empty()) {
        return default_chunk;
    }
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return default_chunk;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap unnoticed.
        // With 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum
        // and passes; for a 6 the limit drops to 1844674407370955160 and the default is returned.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return default_chunk;
        }
        number = number * 10 + digit;
    }
    // An explicit 0 comes through as 0, which cmd_apply_batch() refuses once it is asked to write.
    return number;
}

Tool Tool::from(common::Environment environment) {
    // One Credentials object is shared by the door's password callback and the Tool, so a password
    // set through the Tool's pointer reaches the connections the door opens later.
    auto credentials = std::make_shared<library::credential::Credentials>(
        std::make_shared<library::credential::SecretServiceStore>());
    // The environment is read here for the folder and the variables and moved into the Tool only
    // afterwards; moving it earlier would leave these reads with an emptied object.
    door::Setup setup{.real_app_support_dir = common::real_app_support_dir(environment),
                      .environment = environment.variables(),
                      .app_password = [credentials] {
                          return credentials->app_password();
                      }};
    return Tool{.environment = std::move(environment),
                .setup = std::move(setup),
                .credentials = std::move(credentials)};
}

Result<void> check_target(const Tool& tool, std::string_view target, std::string_view database) {
    // A check writes no secret: the packed password is read, never made.
    door::Setup setup = tool.setup;
    // Replaces the password callback in a local copy of the setup, so the Tool's own callback
    // stays as it was for other commands. A Tool without credentials and a keyring without a
    // password give the same message.
    setup.app_password = [credentials = tool.credentials]() -> Result<std::string> {
        if (!credentials) {
            return common::fail(std::string(no_stored_password_text));
        }
        TC_ASSIGN_OR_RETURN(std::optional<std::string> stored, credentials->stored_app_password());
        if (!stored) {
            return common::fail(std::string(no_stored_password_text));
        }
        return std::move(*stored);
    };
    // Building the configuration applies the door's own rules to the target and the name; the
    // result is only printed and no pool is made from it.
    TC_ASSIGN_OR_RETURN(const door::BuiltConfig built, door::build_config(setup, target, database));
    fmt::print("target '{}' resolved: host {} port {} database {} (host addresses set: {}); "
               "allowed, no connection opened\n",
               built.target.name,
               built.target.host,
               built.target.port,
               built.config.dbname,
               built.config.host_addresses.size());
    return common::ok();
}

// Connects, checks the library's level, and only then runs the three scripts. The level check has
// to stay ahead of the first script, or a newer library would already be changed when it is
// refused.
Result<void> cmd_migrate(const Tool& tool, std::string_view target, std::string_view database) {
    auto pool = rings::ring1::connect(tool.setup, target, database);
    if (!pool) {
        return common::fail(pool.error().display());
    }
    // The database is reached first, so a missing one reads as the database's own error.
    if (auto lease = (*pool)->get(); !lease) {
        return common::fail(rings::RingError::from(lease.error()).display());
    }
    // A library saved by a newer version keeps its newer layout and functions.
    TC_TRY(library::layout::check_level(**pool));
    // All three texts are fetched before the first one runs, so a missing script leaves the
    // database untouched.
    const auto archive = schema::schema_script("archive");
    const auto audit = schema::detail::embedded_script_text("tool_audit");
    const auto groups = schema::schema_script("groups");
    if (!archive || !audit || !groups) {
        return common::fail("this program was built without its schema scripts");
    }
    // Each script is a batch of its own: a failure stops the later ones but does not take back
    // those already run. Running the command again is the way on, as the scripts can be applied
    // repeatedly.
    TC_TRY(run_batch(**pool, *archive, false));
    TC_TRY(run_batch(**pool, *audit, false));
    TC_TRY(run_batch(**pool, *groups, true));
    fmt::print("migrate: archive schema, app tables and groups schema applied (idempotent) against "
               "target '{}', database '{}'.\n",
               target,
               database);
    return common::ok();
}

// Reads and validates the whole file first and writes only with --apply, so a dry run prints the
// same counts as the real one. The level check comes before the file is read, so an unsuitable
// library is refused before any row is looked at.
Result<void> cmd_apply_batch(const Tool& tool, const BatchOptions& options) {
    auto pool = rings::ring1::connect(tool.setup, options.target, options.database);
    if (!pool) {
        return common::fail(pool.error().display());
    }
    TC_TRY(library::layout::check_level(**pool));
    TC_ASSIGN_OR_RETURN(const std::vector<rings::batch::BatchRow> rows,
                        rings::batch::read_csv_file(options.csv));
    fmt::print("read {} rows from {}\n", rows.size(), options.csv);
    auto report = rings::batch::validate(**pool, rows);
    if (!report) {
        return common::fail(report.error().display());
    }
    fmt::print("valid: {} of {}\n", report->valid.size(), rows.size());
    for (const auto& [reason, count] : report->skipped) {
        fmt::print("  skipped ({}): {}\n", reason, count);
    }
    // Returns ahead of the chunk check and of any write, so a dry run accepts a chunk of 0.
    if (!options.apply) {
        fmt::print("DRY RUN, nothing written. Re-run with --apply to write batch={}.\n",
                   options.batch);
        // Stops at the shorter of the two: with 3 valid rows it prints 3 samples, with 800 it
        // prints 5.
        for (std::size_t i = 0; i < std::min(samples, report->valid.size()); ++i) {
            // The report holds positions in rows, not rows, so the vector must stay unchanged
            // between validate() and apply().
            const rings::batch::BatchRow& row = rows[report->valid[i]];
            fmt::print("  sample: {} ({} {}) -> {}\n",
                       row.work_id,
                       row.source,
                       row.source_id,
                       row.license);
        }
        return common::ok();
    }
    // A chunk of 0 rows could never get through the batch, so it is refused before the write
    // starts.
    if (options.chunk == 0) {
        return common::fail("--chunk must be at least 1 to apply");
    }
    // The curator name of the support folder the tool was started with, as the program's writes.
    const std::string actor = rings::ring1::curator_actor(
        library::registry::read_settings_snapshot(common::app_support_dir(tool.environment)));
    auto applied =
        rings::batch::apply(*pool, rows, report->valid, actor, options.batch, options.chunk);
    if (!applied) {
        return common::fail(applied.error().display());
    }
    fmt::print("TOTAL written: {}, across {} chunk(s), batch={}\n",
               applied->written,
               applied->chunks,
               options.batch);
    return common::ok();
}

// Gives 0 for success and help, 1 for a command that failed, and 2 for a command line that does
// not fit. Help and version are answered before the shape is looked up, so they need no command.
int run(const Arguments& arguments, Tool& tool) {
    const auto usage_error = [](std::string_view reason, std::string_view usage) {
        // Standard output is buffered and standard error is not; flushing first keeps the lines in
        // order when both go to the same place.
        std::fflush(stdout);
        if (!reason.empty()) {
            fmt::print(stderr, "error: {}\n", reason);
        }
        fmt::print(stderr, "{}\n", usage);
        return 2;
    };
    if (arguments.size() <= 1) {
        return usage_error("", usage_text);
    }
    const std::string& command = arguments[1];
    if (is_help(command)) {
        fmt::print("{}", help_text());
        return 0;
    }
    if (command == "--version" || command == "-V") {
        fmt::print("trezzolane-cli {}\n", common::program_version);
        return 0;
    }
    const Shape* shape = shape_of(command);
    if (shape == nullptr) {
        return usage_error(fmt::format("unknown command {}", door::quoted(command)), usage_text);
    }
    std::variant<Parsed, UsageError> read = parse(*shape, arguments);
    if (const auto* wrong = std::get_if<UsageError>(&read)) {
        // The reason and usage are read out of the variant while it is still alive; parsed below
        // likewise refers into it.
        return usage_error(wrong->reason, wrong->usage);
    }
    const Parsed& parsed = std::get<Parsed>(read);
    if (parsed.help) {
        fmt::print("{}\n{}\n", shape->usage, shape->about);
        return 0;
    }
    const Arguments flags = flags_of(parsed);
    bool missing_db = false;
    // The lambda gives every command one way out, so that the flush, the error line and the exit
    // status are handled once below.
    const auto outcome = [&]() -> Result<void> {
        if (command == "check-target") {
            return check_target(tool, parsed.positionals[0], parsed.positionals[1]);
        }
        if (command == "self-check") {
            return self_check::run_self_check(tool);
        }
        const auto database = resolve_db_flag(flags, tool.environment);
        const auto target = resolve_target_flag(flags);
        // Separates a forgotten option from a refused one: with neither --db nor the variable the
        // command ends with its usage and status 2, while a malformed name or a set variable is an
        // ordinary failure with status 1.
        if (!database && !parsed.values.contains("--db") &&
            !tool.environment.get("ART_DATABASE_URL")) {
            missing_db = true;
        }
        // Both flags are resolved above, but the database's failure is returned first when both
        // are wrong.
        TC_TRY(database);
        TC_TRY(target);
        if (command == "migrate") {
            return cmd_migrate(tool, *target, *database);
        }
        const auto batch = parsed.values.find("--batch");
        // Reached only by apply-batch, whose shape guarantees the one positional. Without --batch
        // the rows are written under the batch name "unbatched".
        BatchOptions options{.csv = parsed.positionals[0],
                             .database = *database,
                             .target = *target,
                             .batch = batch == parsed.values.end() ? "unbatched" : batch->second,
                             .apply = parsed.switches.contains("--apply"),
                             .chunk = chunk_flag(flags)};
        return cmd_apply_batch(tool, options);
    }();
    if (missing_db) {
        return usage_error(fmt::format("{} needs --db <database-name>", command), shape->usage);
    }
    std::fflush(stdout);
    if (!outcome) {
        fmt::print(stderr, "error: {}\n", outcome.failure_text());
        return 1;
    }
    return 0;
}

} // namespace trezzolane_cli
