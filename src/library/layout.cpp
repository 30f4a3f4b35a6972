#include "library/layout.hpp"

#include "common/app_identity.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

namespace library::layout {

namespace {

// The download page, written without a scheme as the refusal shows it.
constexpr std::string_view download_page = "trezzolane.org/collection";

} // namespace

const std::string newer_version_text =
    fmt::format("This library was last saved by a newer version of Trezzolane Collection, so this "
                "copy will not open it. "
                "Nothing in it was changed. Open it with the newest version from {}.",
                download_page);

std::string written_by(const std::optional<std::string>& build_stamp) {
    if (build_stamp && !build_stamp->empty()) {
        return fmt::format("{} ({})", common::program_version, *build_stamp);
    }
    return std::string(common::program_version);
}

common::Result<void> check_level(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto reading = [](const door::pg::Error& error) {
        return common::fail(fmt::format("reading the library's level: {}", error.text()));
    };
    auto exists = lease->exec("SELECT to_regclass('public.collection_library_level') IS NOT NULL");
    if (!exists) {
        return reading(exists.error());
    }
    if (exists->row_count() != 1 || exists->text(0, 0) != "t") {
        return common::ok();
    }
    auto highest = lease->exec("SELECT max(level) FROM collection_library_level");
    if (!highest) {
        return reading(highest.error());
    }
    if (highest->row_count() == 1 && !highest->is_null(0, 0)) {
        auto level = highest->int64(0, 0);
        if (!level) {
            return reading(level.error());
        }
        if (*level > library_level) {
            return common::fail(newer_version_text);
        }
    }
    return common::ok();
}

common::Result<void> apply_layout(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    for (const schema::SchemaScript& script : schema::schema_scripts()) {
        auto applied = lease->exec_script(script.text);
        if (!applied) {
            return common::fail(
                fmt::format("applying {}.sql: {}", script.name, applied.error().text()));
        }
    }
    return common::ok();
}

common::Result<void> record_level(const door::Pool& pool, std::string_view written_by) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto recording = [](const door::pg::Error& error) {
        return common::fail(fmt::format("recording the library's level: {}", error.text()));
    };
    auto upserted = lease->exec(
        R"sql(INSERT INTO collection_library_level AS l (level, written_by) VALUES ($1::int4, $2)
ON CONFLICT (level) DO UPDATE SET written_by = EXCLUDED.written_by, written_at = now()
WHERE l.written_by <> EXCLUDED.written_by)sql",
        {library_level, written_by});
    if (!upserted) {
        return recording(upserted.error());
    }
    return common::ok();
}

common::Result<void> upgrade(const door::Pool& pool, std::string_view written_by) {
    TC_TRY(check_level(pool));
    TC_TRY(apply_layout(pool));
    return record_level(pool, written_by);
}

} // namespace library::layout
