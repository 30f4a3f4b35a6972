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

namespace shell {

// Runs the program until its window is closed or it gets SIGTERM, SIGINT or SIGHUP; gives the exit
// status. Exits the process with 101 when the application context cannot be built.
int run();

} // namespace shell
