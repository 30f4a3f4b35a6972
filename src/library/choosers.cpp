/*
 * Turns a page's request for a path into a native dialog and a JSON answer. Each handler first
 * reads its arguments and checks that the context has a dialog and a record of chosen paths, so a
 * refusal comes before a window appears. The pick functions then build the request for their kind
 * of path, and show runs it, records the choice and hands back the canonical path. A cancel
 * travels the same way as an empty optional, apart from failures, and ends as JSON null.
 */
#include "library/choosers.hpp"

#include "commands/app_state.hpp"
#include "library/engine.hpp"
#include "library/picked.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace library::choosers {

namespace fs = std::filesystem;
using common::Result;

// Walks the text one UTF-8 character at a time, so the cut never splits a character. Dropped
// characters do not count towards the 120, and a result of 120 characters can be up to 480 bytes
// long.
std::string clean_prompt(std::string_view prompt) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < prompt.size() && kept < 120;) {
        const auto lead = static_cast<unsigned char>(prompt[i]);
        // The lead byte tells the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives
        // 4.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text is shortened to what is left. A lone C2 as the
        // last byte thus has length 1, and the test below does not read a second byte that is not
        // there.
        length = std::min(length, prompt.size() - i);
        const std::string_view character = prompt.substr(i, length);
        i += length;
        if (length == 1 && (lead < 0x20 || lead == 0x7F || lead == '"' || lead == '\\')) {
            continue;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F) {
            continue;
        }
        out += character;
        ++kept;
    }
    return out;
}

namespace {

// What a chooser gives: a folder or a file.
enum class Chosen {
    folder,
    file
};

// The one path through which the three choosers run. `cannot_open` prefixes only a failure of the
// dialog itself; a failure to record the choice is passed on in the record's own words.
Result<std::optional<fs::path>> show(commands::FileDialog& dialog,
                                     picked::Picked& picked,
                                     const commands::DialogRequest& request,
                                     std::string_view cannot_open,
                                     Chosen kind) {
    Result<std::optional<fs::path>> chosen = dialog.choose(request);
    if (!chosen) {
        return common::fail("{}: {}", cannot_open, chosen.failure_text());
    }
    // A cancel and an empty path both count as no choice, and nothing is recorded for them.
    if (!*chosen || (*chosen)->empty()) {
        return std::optional<fs::path>();
    }
    // The caller gets the path as the record gives it, not as the dialog did, so what the page
    // sends back later matches what was recorded.
    TC_ASSIGN_OR_RETURN(fs::path canonical,
                        kind == Chosen::folder ? picked.record(**chosen)
                                               : picked.record_file(**chosen));
    return std::optional<fs::path>(std::move(canonical));
}

} // namespace

// The title is cleaned here because the prompt can come from the page.
Result<std::optional<fs::path>>
pick_folder(commands::FileDialog& dialog, picked::Picked& picked, std::string_view prompt) {
    return show(dialog,
                picked,
                commands::DialogRequest{.kind = commands::DialogRequest::Kind::folder,
                                        .title = clean_prompt(prompt),
                                        .extensions = {},
                                        .start_folder = std::nullopt},
                "the folder picker could not open",
                Chosen::folder);
}

Result<std::optional<fs::path>>
pick_file(commands::FileDialog& dialog, picked::Picked& picked, std::string_view prompt) {
    return show(dialog,
                picked,
                commands::DialogRequest{
                    .kind = commands::DialogRequest::Kind::file,
                    .title = clean_prompt(prompt),
                    .extensions = {"csv", "xlsx", "jsonl", "json", "xml", "sqlite", "db"},
                    .start_folder = std::nullopt},
                "the file chooser could not open",
                Chosen::file);
}

// Takes no prompt: the title is a constant of this program, so it needs no cleaning.
Result<std::optional<fs::path>> pick_backup(commands::FileDialog& dialog,
                                            picked::Picked& picked,
                                            const std::optional<fs::path>& start_folder) {
    std::optional<fs::path> start;
    std::error_code error;
    // The overload with an error code does not throw. A start folder that is missing, is a file or
    // cannot be examined leaves `start` empty, and the chooser still opens.
    if (start_folder && fs::is_directory(*start_folder, error)) {
        start = start_folder;
    }
    return show(dialog,
                picked,
                commands::DialogRequest{.kind = commands::DialogRequest::Kind::file,
                                        .title = std::string(backup_prompt),
                                        .extensions = {"dump"},
                                        .start_folder = std::move(start)},
                "the file chooser could not open",
                Chosen::file);
}

namespace {

using json = nlohmann::ordered_json;

// The pointer is null where the program runs without a window; handlers call this before they
// dereference it.
Result<commands::FileDialog*> dialog_of(const commands::Call& call) {
    if (call.context.file_dialog == nullptr) {
        return common::fail("the chooser could not open: this program shows no window");
    }
    return call.context.file_dialog;
}

// Where the program shows a chooser it keeps the record of what was chosen; a harness without one
// cannot choose.
Result<picked::Picked*> picked_of(const commands::Call& call) {
    if (call.context.picked == nullptr) {
        return common::fail(
            "the chooser could not open: this program keeps no record of chosen paths");
    }
    return call.context.picked;
}

json reply(const std::optional<fs::path>& chosen) {
    return chosen ? json(chosen->string()) : json(nullptr);
}

// The default prompt stands in only for an absent one; an empty string from the page stays an
// empty title.
Result<json> folder_pick(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto prompt, commands::optional<std::string>(call, "prompt"));
    TC_ASSIGN_OR_RETURN(commands::FileDialog * dialog, dialog_of(call));
    TC_ASSIGN_OR_RETURN(picked::Picked * picked, picked_of(call));
    TC_ASSIGN_OR_RETURN(
        const auto chosen,
        pick_folder(*dialog, *picked, prompt.value_or(std::string(default_folder_prompt))));
    return reply(chosen);
}

Result<json> file_pick(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto prompt, commands::optional<std::string>(call, "prompt"));
    TC_ASSIGN_OR_RETURN(commands::FileDialog * dialog, dialog_of(call));
    TC_ASSIGN_OR_RETURN(picked::Picked * picked, picked_of(call));
    TC_ASSIGN_OR_RETURN(
        const auto chosen,
        pick_file(*dialog, *picked, prompt.value_or(std::string(default_file_prompt))));
    return reply(chosen);
}

Result<json> backup_pick(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(commands::FileDialog * dialog, dialog_of(call));
    TC_ASSIGN_OR_RETURN(picked::Picked * picked, picked_of(call));
    // With no library open, this stays empty and the dialog gets no start folder. The backups
    // folder may not exist yet, which pick_backup checks.
    std::optional<fs::path> start;
    if (const auto library = call.context.state.library().library) {
        start = fs::path(library->folder) / "backups";
    }
    TC_ASSIGN_OR_RETURN(const auto chosen, pick_backup(*dialog, *picked, start));
    return reply(chosen);
}

} // namespace

// Each handler returns only once its dialog is answered, which can take as long as the user likes,
// hence the blocking runs. No gate applies, so a path can be chosen before a library is open.
std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    return {
        {.name = "folder_pick", .runs = Runs::blocking, .gate = Gate::none, .handler = folder_pick},
        {.name = "file_pick", .runs = Runs::blocking, .gate = Gate::none, .handler = file_pick},
        {.name = "backup_pick", .runs = Runs::blocking, .gate = Gate::none, .handler = backup_pick},
    };
}

} // namespace library::choosers
