#include "trezzolane_cli/cli.hpp"

#include "common/text.hpp"
#include "db/schema_scripts.hpp"
#include "library/registry.hpp"
#include "rings/batch.hpp"
#include "rings/ring1/source_db.hpp"
#include "trezzolane_cli/self_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace trezzolane_cli {

namespace {

using common::Result;

constexpr std::string_view check_target_usage =
    "usage: trezzolane-cli check-target <target> <database-name>";
constexpr std::string_view apply_batch_usage =
    "usage: apply-batch <csv> --db <database-name> [--target local] --batch <id> [--apply]";
constexpr std::uint64_t default_chunk = 500;
constexpr std::size_t samples = 5;

// Runs one schema script as one batch on a connection of its own; the failure as Ring 1 shows it
// ("database error: ...") or, with `plain`, as the pool and client give it.
Result<void> run_batch(door::Pool& pool, std::string_view sql, bool plain) {
    auto lease = pool.get();
    if (!lease) {
        return plain ? common::fail(lease.error())
                     : common::fail(rings::RingError::from(lease.error()).display());
    }
    auto done = (*lease)->exec_script(sql);
    if (!done) {
        return plain ? common::fail(done.error())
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
        if (door::name_ok(*database)) {
            return *database;
        }
        return common::fail("REFUSING TO CONNECT: --db takes a DATABASE NAME (lowercase letters, "
                            "digits, underscores only); no address is accepted anywhere in this "
                            "tool, got {}",
                            door::quoted(*database));
    }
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
    if (digits.empty()) {
        return default_chunk;
    }
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return default_chunk;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return default_chunk;
        }
        number = number * 10 + digit;
    }
    return number;
}

Tool Tool::from(common::Environment environment) {
    auto credentials = std::make_shared<library::credential::Credentials>(
        std::make_shared<library::credential::SecretServiceStore>());
    door::Setup setup{.real_app_support_dir = library::registry::real_app_support_dir(environment),
                      .environment = environment.variables(),
                      .app_password = [credentials] {
                          return credentials->app_password();
                      }};
    return Tool{.environment = std::move(environment),
                .setup = std::move(setup),
                .credentials = std::move(credentials)};
}

Result<void> check_target(const Tool& tool, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(const door::BuiltConfig built,
                        door::build_config(tool.setup, target, database));
    fmt::print("target '{}' resolved: host {} port {} database {} (host addresses set: {}); "
               "allowed, no connection opened\n",
               built.target.name,
               built.target.host,
               built.target.port,
               built.config.dbname,
               built.config.host_addresses.size());
    return common::ok();
}

Result<void> cmd_migrate(const Tool& tool, std::string_view target, std::string_view database) {
    auto pool = rings::ring1::connect(tool.setup, target, database);
    if (!pool) {
        return common::fail(pool.error().display());
    }
    const auto archive = db::schema_script("archive");
    const auto audit = db::detail::embedded_script_text("tool_audit");
    const auto groups = db::schema_script("groups");
    if (!archive || !audit || !groups) {
        return common::fail("this program was built without its schema scripts");
    }
    TC_TRY(run_batch(**pool, *archive, false));
    TC_TRY(run_batch(**pool, *audit, false));
    TC_TRY(run_batch(**pool, *groups, true));
    fmt::print("migrate: archive schema, app tables and groups schema applied (idempotent) against "
               "target '{}', database '{}'.\n",
               target,
               database);
    return common::ok();
}

Result<void> cmd_apply_batch(const Tool& tool, const BatchOptions& options) {
    auto pool = rings::ring1::connect(tool.setup, options.target, options.database);
    if (!pool) {
        return common::fail(pool.error().display());
    }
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
    if (!options.apply) {
        fmt::print("DRY RUN, nothing written. Re-run with --apply to write batch={}.\n",
                   options.batch);
        for (std::size_t i = 0; i < std::min(samples, report->valid.size()); ++i) {
            const rings::batch::BatchRow& row = rows[report->valid[i]];
            fmt::print("  sample: {} ({} {}) -> {}\n",
                       row.work_id,
                       row.source,
                       row.source_id,
                       row.license);
        }
        return common::ok();
    }
    if (options.chunk == 0) {
        return common::fail("--chunk must be at least 1 to apply");
    }
    auto applied = rings::batch::apply(*pool, rows, report->valid, options.batch, options.chunk);
    if (!applied) {
        return common::fail(applied.error().display());
    }
    fmt::print("TOTAL written: {}, across {} chunk(s), batch={}\n",
               applied->written,
               applied->chunks,
               options.batch);
    return common::ok();
}

int run(const Arguments& arguments, Tool& tool) {
    const auto outcome = [&]() -> Result<void> {
        if (arguments.size() <= 1) {
            return common::fail(std::string(usage_text));
        }
        const std::string& command = arguments[1];
        if (command == "check-target") {
            if (arguments.size() < 4) {
                return common::fail(std::string(check_target_usage));
            }
            return check_target(tool, arguments[2], arguments[3]);
        }
        if (command == "migrate") {
            const auto database = resolve_db_flag(arguments, tool.environment);
            const auto target = resolve_target_flag(arguments);
            TC_TRY(database);
            TC_TRY(target);
            return cmd_migrate(tool, *target, *database);
        }
        if (command == "apply-batch") {
            if (arguments.size() == 2) {
                return common::fail(std::string(apply_batch_usage));
            }
            const auto database = resolve_db_flag(arguments, tool.environment);
            const auto target = resolve_target_flag(arguments);
            BatchOptions options{.csv = arguments[2],
                                 .database = {},
                                 .target = {},
                                 .batch = flag(arguments, "--batch").value_or("unbatched"),
                                 .apply =
                                     std::find(arguments.begin(), arguments.end(), "--apply") !=
                                     arguments.end(),
                                 .chunk = chunk_flag(arguments)};
            TC_TRY(database);
            TC_TRY(target);
            options.database = *database;
            options.target = *target;
            return cmd_apply_batch(tool, options);
        }
        if (command == "self-check") {
            return self_check::run_self_check(tool);
        }
        return common::fail(std::string(usage_text));
    }();
    std::fflush(stdout);
    if (!outcome) {
        fmt::print(stderr, "error: {}\n", outcome.failure_text());
        return 1;
    }
    return 0;
}

} // namespace trezzolane_cli
