/*
 * Brings the application state in line with what the library engine did. A successful open is
 * adopted as the library in use; after a failure the state is settled against the order and the
 * open library the engine reports. The engine's lock guards both the operation and that report.
 */
#include "library/adoption.hpp"

#include "commands/app_state.hpp"

#include <memory>
#include <utility>

namespace library::adoption {

void adopt_opened(const commands::Context& context, const engine::Opened& opened) {
    // A hook set in the context takes over the adoption; otherwise the state adopts a library
    // built from `opened`, with no workspace yet.
    if (context.adopt_open_library) {
        context.adopt_open_library(opened);
    } else {
        (void)context.state.adopt(
            commands::OpenLibrary{.pool = opened.pool,
                                  .workspace = nullptr,
                                  .target = opened.target,
                                  .database = opened.info.database,
                                  .library = std::make_shared<const LibraryInfo>(opened.info),
                                  .opened_ms = opened.opened_ms,
                                  .order = opened.order});
    }
    if (context.follow_picture_scope) {
        context.follow_picture_scope(nullptr, {});
    }
}

// The caller must hold the engine's lock, so that order and id belong to the same moment.
EngineAfter engine_after(const engine::LibraryEngine& engine) {
    const std::optional<LibraryInfo> open = engine.open_library();
    return EngineAfter{.order = engine.order(),
                       .open_id = open ? std::optional(open->id) : std::nullopt};
}

void settle_after(const commands::Context& context, const EngineAfter& after) {
    context.state.settle(after.order, [&](const LibraryInfo& served) {
        // False for every library when the engine has none open.
        return after.open_id && *after.open_id == served.id;
    });
}

common::Result<engine::SharedEngine*> engine_of(const commands::Context& context) {
    if (context.libraries == nullptr) {
        return common::fail("the library engine is not running");
    }
    return context.libraries;
}

common::Result<LibraryInfo> open_and_adopt(const commands::Context& context,
                                           const Operation& operation) {
    TC_ASSIGN_OR_RETURN(engine::SharedEngine * shared, engine_of(context));
    std::optional<engine::Opened> opened;
    std::optional<std::string> failure;
    EngineAfter after;
    {
        auto locked = shared->lock();
        common::Result<engine::Opened> result = operation(*locked);
        if (result) {
            opened = std::move(*result);
        } else {
            failure = result.failure_text();
            // Taken under the same lock as the failed operation, so no other operation can come
            // between them.
            after = engine_after(*locked);
        }
    }
    if (failure) {
        settle_after(context, after);
        return common::fail(*failure);
    }
    adopt_opened(context, *opened);
    return opened->info;
}

common::Result<LibraryInfo> adopt_outcome(const commands::Context& context,
                                          engine::SharedEngine& shared,
                                          common::Result<engine::Opened> outcome) {
    // The operation has already run in the caller, so the engine is locked here just to report
    // where the failure left it.
    if (!outcome) {
        settle_after(context, engine_after(*shared.lock()));
        return common::fail(outcome.failure_text());
    }
    adopt_opened(context, *outcome);
    return outcome->info;
}

} // namespace library::adoption
