#pragma once

// The test host: the program's start-up and command table behind a small HTTP server on 127.0.0.1,
// so that a browser drives the real program. Built only for tests, never installed.
//
// Every request must carry the run's token (the X-Token header; the page's own GETs may carry it in
// the cookie the document sets), name the host exactly as 127.0.0.1:<port>, and come from no other
// origin. A command is POST /ipc/<name> with the JSON arguments as body and X-Token; the answer is
// 200 with the JSON value, or an error status with {"error": "<sentence>"}.
//
// The shell's questions: POST /shell with the window's message {"path": "pictures"} (here
// $HOME/Pictures) or {"join": [...]}, answered with the path as a JSON text.
//
// Test-only requests (same token):
//   POST /test/pick    {"path": "<absolute path>"}  queues the next chooser answer
//   POST /test/opening {"opening": true|false}      holds or releases the library-opening flag
//   POST /test/fail    {"command": "<name>", "message": "<text>"}  the next call of that command
//                      fails with that text instead of running
//
// Pictures: GET /asset/<percent-encoded absolute path>, served from the same picture scope as the
// window's asset scheme (the folders an opened library allows); anything outside it is not found.
//
// Events: GET /events is a stream of server-sent events, one message per event the program pushes
// to the page ("runner-progress" among them), its data the JSON {"name": ..., "payload": ...}. The
// window delivers the same events by calling window.__tc_emit; the page hands these to that entry.

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file_dialog.hpp"
#include "shell/asset_scope.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_host {

// Stands in for the native chooser of folder_pick, file_pick and backup_pick: answers queued paths
// in order, whatever was asked, and "cancelled" (none) when the queue is empty.
class ChooserQueue final : public commands::FileDialog {
public:
    void push(std::filesystem::path path);
    [[nodiscard]] std::optional<std::filesystem::path> next();
    [[nodiscard]] std::size_t size() const;

    common::Result<std::optional<std::filesystem::path>>
    choose(const commands::DialogRequest& request) override;

private:
    mutable std::mutex mutex_;
    std::deque<std::filesystem::path> queue_;
};

// Failures queued by POST /test/fail, one per command name.
class FailureQueue {
public:
    void push(std::string command, std::string message);
    [[nodiscard]] std::optional<std::string> take(const std::string& command);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> failures_;
};

// The pages listening to the program's events now. Safe from any thread.
class EventHub {
public:
    // One page's stream; send() queues a frame and must not block.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void send(std::string frame) = 0;

    protected:
        Listener() = default;
        Listener(const Listener&) = default;
        Listener& operator=(const Listener&) = default;
    };

    // Hands the event to every page listening; dropped once closed.
    void publish(std::string_view name, const nlohmann::json& payload);
    void add(std::weak_ptr<Listener> listener);
    // No event is handed on after this returns.
    void close();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Listener>> listeners_;
    bool closed_ = false;
};

struct Services {
    commands::Dispatcher& dispatcher;
    commands::AppState& state;
    ChooserQueue& chooser;
    FailureQueue& failures;
    const shell::AssetScope& pictures;
    EventHub& events;
    // Called once the loop has stopped, before the commands still running are waited for.
    std::function<void()> ending = {};
};

// Serves until SIGTERM or SIGINT. Prints "ready http://127.0.0.1:<port> <token>" on standard output
// once it listens.
int serve(Services services, const std::string& token);

} // namespace test_host
