#pragma once

// The release commands: staging a send of a collection group to places and the withdrawal of its
// live release from one place (applied later through the one writer), and the send preview.

#include "commands/command.hpp"
#include "common/result.hpp"
#include "release/preview.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/workspace.hpp"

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
