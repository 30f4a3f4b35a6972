#pragma once

// The test build's way into the window: only the window tests' program links this, never the
// shipped program. It runs the same program as shell::run(), and also reads JSON lines on standard
// input and answers on standard output, each answer {"id": n, "value": ...} or {"id": n, "error":
// "..."}:
//   {"id": n, "js": "<async function body>"}  runs script in the page and answers its result
//   {"id": n, "size": true}                   the window's and the web view's size
//   {"id": n, "resize": [w, h]}               asks the window for that size
//   {"id": n, "menu": "<item id>"}            activates a menu item
// It prints {"event": "loaded", "uri": ...} each time the page has loaded, {"event":
// "chooser-shown", "title": ...} when a file chooser opens, and {"event": "chooser-answered",
// "path": <text or null>} when a chooser request is answered (null: cancelled), also at exit.

#include "shell/run.hpp"

namespace shell {

// shell::run() with the test hook.
int run_with_test_hook(const StartCore& start);

} // namespace shell
