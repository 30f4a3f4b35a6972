/*
 * Joins the command rows that each subsystem offers into the one table that commands are looked up
 * in. Nothing registers itself: all_rows is the single list, and build hands it to
 * CommandTable::build, so a subsystem left out of that list has no command in the table.
 */
#include "app/table.hpp"

#include "about/commands.hpp"
#include "backup/commands.hpp"
#include "catalog/commands.hpp"
#include "catalog/page_commands.hpp"
#include "commands/commands.hpp"
#include "groups/commands.hpp"
#include "import/intake/commands.hpp"
#include "import/intake/museum_commands.hpp"
#include "import/mapping/commands.hpp"
#include "library/choosers.hpp"
#include "library/commands.hpp"
#include "release/commands.hpp"
#include "rings/commands.hpp"
#include "rings/promotion/commands.hpp"
#include "rings/sets/commands.hpp"
#include "rings/sets/review_commands.hpp"
#include "rings/workspace/commands.hpp"
#include "runner_host/commands.hpp"

namespace app::table {

// The braced list copies every inner vector into the result, so a CommandRow has to stay copyable.
std::vector<std::vector<commands::CommandRow>> all_rows() {
    // Each subsystem with commands adds its command_rows() here.
    return {
        commands::command_rows(),
        rings::command_rows(),
        library::command_rows(),
        rings::workspace::command_rows(),
        rings::sets::command_rows(),
        rings::promotion::command_rows(),
        rings::sets::review_command_rows(),
        import::mapping::command_rows(),
        import::intake::command_rows(),
        import::intake::source_command_rows(),
        library::choosers::command_rows(),
        backup::command_rows(),
        catalog::command_rows(),
        catalog::page_command_rows(),
        runner_host::command_rows(),
        groups::command_rows(),
        about::command_rows(),
        release::commands::command_rows(),
    };
}

// Gathers the rows anew on each call and passes a refusal on as the failed result, so the caller
// checks it before using the table.
common::Result<commands::CommandTable> build() {
    return commands::CommandTable::build(all_rows());
}

} // namespace app::table
