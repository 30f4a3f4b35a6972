#pragma once

// The desktop program: GTK 3 window with the page in a WebKitGTK web view.
//
// The page is served from the scheme trezzolane://localhost/ out of the compiled-in asset table,
// the document with the content security policy; pictures from asset://localhost/<percent-encoded
// absolute path>, only inside the asset scope. The page calls the program through the script
// message handler "tc" with reply: a message is the JSON text {"command": name, "args": {...}} (or
// {"zoom": factor}), answered by the JSON text {"value": ...} or {"error": "<sentence>"}. Events
// reach the page as window.__tc_emit(name, payload).
//
// The window tests run the same program with a hook of the test build (shell/test_hook.hpp); the
// shipped program is built without it.
//
// The window knows nothing of libraries or commands: the program's core, made by `StartCore` once
// the event loop is first ready, gives the dispatcher the bridge hands its calls to, and takes the
// exit step when the loop has ended.

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/file_dialog.hpp"
#include "common/environment.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// What the window hands the program's core.
struct Window {
    // Makes the page's asset scope exactly these folders, each with everything below it; gives the
    // sentence of each folder that could not be allowed.
    std::function<std::vector<std::string>(const std::vector<std::filesystem::path>&)>
        set_asset_scope;
    // Hands an event to the page; from any thread. Dropped once the window is gone.
    commands::EventSink::Deliver deliver_event;
    // The native chooser; it outlives the core.
    commands::FileDialog* file_dialog = nullptr;
    // Runs work on the main loop.
    commands::MainThreadHook main_thread;
};

// The program's core as the window runs it.
class Core {
public:
    virtual ~Core() = default;

    // Where the bridge sends the page's commands.
    [[nodiscard]] virtual commands::Dispatcher& dispatcher() = 0;
    // The window is gone: events emitted afterwards are dropped.
    virtual void close_events() = 0;
    // The exit step, once the loop has ended and every chooser is answered: what runs in the
    // background stops while its library is still open, the library engine closes, then the
    // commands still running finish.
    virtual void stop() = 0;
};

// Makes the core, on the main thread, once the window is shown; never fails.
using StartCore =
    std::function<std::unique_ptr<Core>(const common::Environment& environment, Window window)>;

// Runs the program until its window is closed or it gets SIGTERM, SIGINT or SIGHUP; gives the exit
// status. Exits the process with 101 when the application context cannot be built.
int run(const StartCore& start);

} // namespace shell
