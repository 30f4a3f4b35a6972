#include "library/commands.hpp"

#include "commands/app_state.hpp"
#include "library/adoption.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "library/settings.hpp"

#include <memory>
#include <optional>
#include <string>

namespace library {

namespace {

using common::Result;
using engine::LibraryEngine;
using json = nlohmann::ordered_json;

using adoption::engine_after;
using adoption::engine_of;
using adoption::EngineAfter;
using adoption::settle_after;

// Runs one engine operation that ends in an open library, then adopts it; gives its identity.
Result<json> open_and_adopt(const commands::Call& call, const adoption::Operation& operation) {
    TC_ASSIGN_OR_RETURN(const LibraryInfo info, adoption::open_and_adopt(call.context, operation));
    return json(to_json(info));
}

Result<json> library_list(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(engine::SharedEngine * shared, engine_of(call.context));
    Result<engine::LibraryList> list = shared->registered_now();
    TC_TRY(list);
    return engine::to_json(engine::with_created_at(std::move(*list)));
}

Result<json> library_open(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string id, commands::required<std::string>(call, "id"));
    return open_and_adopt(call, [&](LibraryEngine& engine) { return engine.open(id); });
}

Result<json> library_add_existing(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string folder, commands::required<std::string>(call, "folder"));
    // The folder is anyone's: its library.json is read before the engine is held.
    TC_ASSIGN_OR_RETURN(const registry::LibraryFile file, registry::load_library_file(folder));
    return open_and_adopt(call,
                          [&](LibraryEngine& engine) { return engine.add_existing(file, folder); });
}

Result<json> library_create(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string name, commands::required<std::string>(call, "name"));
    TC_ASSIGN_OR_RETURN(const std::string folder, commands::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> label,
                        commands::optional<std::string>(call, "label"));
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> sends,
                        commands::optional<std::string>(call, "sends"));
    return open_and_adopt(call, [&](LibraryEngine& engine) {
        return engine.create_filled(name, folder, label, sends);
    });
}

Result<json> library_move(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string id, commands::required<std::string>(call, "id"));
    TC_ASSIGN_OR_RETURN(const std::string folder, commands::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(engine::SharedEngine * shared, engine_of(call.context));
    std::optional<Result<LibraryInfo>> moved;
    EngineAfter after;
    {
        auto locked = shared->lock();
        moved.emplace(locked->move_library(id, folder));
        after = engine_after(*locked);
    }
    // Moved or not, the engine may have closed the library on the way: the shell follows it, so the
    // moved library is reached by no command until it is opened again.
    settle_after(call.context, after);
    TC_TRY(*moved);
    return json(to_json(**moved));
}

Result<json> library_status(const commands::Call& call) {
    // Pool, identity and opening time of one library: copied under one holding of the state.
    const commands::LibraryIdentity shell = call.context.state.library();
    if (!shell.pool || !shell.library) {
        return common::fail(std::string(no_library_open_text));
    }
    TC_ASSIGN_OR_RETURN(engine::SharedEngine * shared, engine_of(call.context));
    // Without the engine's lock: an opening or a switch that holds it never keeps the status
    // waiting, and a count that waits for a table another session holds keeps no opening, list or
    // settings change waiting.
    TC_ASSIGN_OR_RETURN(
        const engine::LibraryStatus status,
        shared->status(
            *shell.pool, *shell.library, shell.opened_ms.value_or(0), held_table_wait(call)));
    return json(engine::to_json(status));
}

// A settings file that is there but cannot be read (a pipe, a folder, broken text) is said, as
// settings_set says it; the defaults in its place would read as the user's own settings.
Result<json> settings_get(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(engine::SharedEngine * shared, engine_of(call.context));
    TC_TRY(shared->settings());
    return shared->settings_get();
}

Result<json> settings_set(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const nlohmann::json patch,
                        commands::required<nlohmann::json>(call, "patch"));
    TC_ASSIGN_OR_RETURN(engine::SharedEngine * shared, engine_of(call.context));
    // Patches are applied one at a time, under the engine lock like every settings change.
    auto locked = shared->lock();
    const settings::Site site = locked->settings_site();
    TC_ASSIGN_OR_RETURN(const registry::Settings next,
                        settings::patched(site, call.context.picked, patch));
    // The page may load pictures from the folders of the settings from the moment they are
    // written, and no longer from a folder they leave out.
    std::optional<Result<nlohmann::json>> written;
    const auto write = [&] {
        written = settings::write_patched(site, next);
    };
    if (call.context.follow_picture_scope) {
        call.context.follow_picture_scope(&next.pictures, write);
    } else {
        write();
    }
    TC_ASSIGN_OR_RETURN(nlohmann::json saved, std::move(*written));
    // Other picture folders may hold other files.
    if (patch.is_object() && patch.contains("pictures") && call.context.recheck_pictures) {
        call.context.recheck_pictures();
    }
    return saved;
}

} // namespace

layout::CommandBound held_table_wait(const commands::Call& call) {
    return {call.context.libraries != nullptr ? call.context.libraries->opening_wait()
                                              : layout::opening_wait_limit,
            call.asked};
}

common::Result<nlohmann::ordered_json>
write_within(const commands::Call& call,
             const std::function<common::Result<nlohmann::ordered_json>()>& write) {
    const std::shared_ptr<door::Pool> pool = call.context.state.read_pool().pool;
    if (!pool) {
        return write();
    }
    const std::unique_ptr<layout::WritesWithin> within =
        layout::WritesWithin::start(*pool, held_table_wait(call));
    common::Result<nlohmann::ordered_json> answer = write();
    const std::optional<std::string> held = within->finish();
    if (!answer && held) {
        return common::fail(*held);
    }
    return answer;
}

std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    return {
        {.name = "library_list", .runs = Runs::task, .gate = Gate::none, .handler = library_list},
        {.name = "library_open", .runs = Runs::task, .gate = Gate::none, .handler = library_open},
        {.name = "library_add_existing",
         .runs = Runs::task,
         .gate = Gate::none,
         .handler = library_add_existing},
        {.name = "library_status",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = library_status},
        {.name = "library_create",
         .runs = Runs::task,
         .gate = Gate::history_store_writable,
         .handler = library_create},
        {.name = "library_move", .runs = Runs::task, .gate = Gate::none, .handler = library_move},
        {.name = "settings_get", .runs = Runs::task, .gate = Gate::none, .handler = settings_get},
        {.name = "settings_set", .runs = Runs::task, .gate = Gate::none, .handler = settings_set},
    };
}

} // namespace library
