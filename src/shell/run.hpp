#pragma once

// The desktop program: GTK 3 window with the page in a WebKitGTK web view.
//
// The page is served from the scheme trezzolane://localhost/ out of the compiled-in asset table, the
// document with the content security policy; pictures from asset://localhost/<percent-encoded absolute
// path>, only inside the asset scope. The page calls the program through the script message handler
// "tc" with reply: a message is the JSON text {"command": name, "args": {...}} (or {"zoom": factor}),
// answered by the JSON text {"value": ...} or {"error": "<sentence>"}. Events reach the page as
// window.__tc_emit(name, payload).
//
// Test hook: with TC_TEST_HOOK=1 in the environment at start, the program reads JSON lines on standard
// input and answers on standard output, each answer {"id": n, "value": ...} or {"id": n, "error": "..."}:
//   {"id": n, "js": "<async function body>"}  runs script in the page and answers its result
//   {"id": n, "size": true}                   the window's and the web view's size
//   {"id": n, "resize": [w, h]}               asks the window for that size
//   {"id": n, "menu": "<item id>"}            activates a menu item
// and prints {"event": "loaded", "uri": ...} each time the page has loaded. Without the variable none
// of this exists.

namespace shell {

// Runs the program until its window is closed or it gets SIGTERM, SIGINT or SIGHUP; gives the exit
// status. Exits the process with 101 when the application context cannot be built.
int run();

} // namespace shell
