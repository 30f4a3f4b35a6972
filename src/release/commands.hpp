#pragma once

// The release commands: staging a send of a collection group to places and the withdrawal of its
// live release from one place (applied later through the one writer), and the send preview.

#include "commands/command.hpp"
#include "common/result.hpp"
#include "library/layout.hpp"
#include "release/preview.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/workspace.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {
class AppState;
}

namespace release::commands {

inline constexpr std::string_view release_tables_missing_text =
    "the release tables are missing — apply the layout with `trezzolane-cli migrate` (localhost "
    "only)";

// How often a read of the release tables is tried when the server ends it on a conflict.
inline constexpr int release_read_tries = 3;

// Whether the server ended a statement on a conflict with another session that the same statement
// may not meet again: a deadlock (an opening of the library that lays its tables out again while a
// read holds them) or a serialization failure.
[[nodiscard]] bool ended_on_a_conflict(std::string_view sqlstate);

// A read of the release tables: `read` (given the rings::ring1::SourceDb it reads through, giving a
// common::Result<T>) runs in one read-only transaction on a connection of `pool` whose waits for
// other sessions' locks end at `bound` (library::layout::read_within). A read the server ended on a
// conflict is tried again within the same bound, up to release_read_tries times in all. Fails with
// the read's text, or with the wait's; release_tables_missing_text leads the text only when the
// server said that a table or function the read names is not there.
template <typename T, typename Read>
common::Result<T> read_release_tables(const door::Pool& pool,
                                      const library::layout::CommandBound& bound,
                                      Read&& read) {
    for (int tries = 1;; ++tries) {
        std::string sqlstate;
        common::Result<T> answer = library::layout::read_value_within<T>(
            pool, bound, [&](door::pg::Connection& connection) -> common::Result<T> {
                return rings::ring1::SourceDb::read_only_on(
                    connection, [&](const rings::ring1::SourceDb& db) -> common::Result<T> {
                        common::Result<T> value = read(db);
                        // Taken before the transaction is rolled back, which answers without one.
                        if (!value) {
                            sqlstate = connection.last_sqlstate();
                        }
                        return value;
                    });
            });
        if (answer || !ended_on_a_conflict(sqlstate) || tries == release_read_tries) {
            if (!answer && (sqlstate == "42P01" || sqlstate == "42883")) {
                return common::fail("{}: {}", release_tables_missing_text, answer.failure_text());
            }
            return answer;
        }
    }
}

// What the release commands work with, copied out of the shared state under one holding.
struct ReleaseAccess {
    rings::ring1::SourceDb db;
    std::shared_ptr<rings::workspace::Workspace> workspace;
    std::optional<std::filesystem::path> releases_folder; // when the library folder is known
    std::shared_ptr<door::Pool> pool = nullptr;           // the pool `db` reads
};

// The group commands' guard and refusals, then the library's releases folder when known.
[[nodiscard]] common::Result<ReleaseAccess> release_of(const ::commands::Context& context);

// The send preview's cursor "{position}|{work id}": a 32-bit signed decimal (an optional sign) and
// a UUID (hyphenated or its 32 digits alone); otherwise "{text} is not a valid preview cursor".
[[nodiscard]] common::Result<PreviewCursor> parse_send_preview_after(std::string_view text);

[[nodiscard]] std::vector<::commands::CommandRow> command_rows();

} // namespace release::commands
