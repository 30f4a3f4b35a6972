#pragma once

// What the parts of the window share: the Shell record of one run, work sent to the main loop, the
// page's origin, and the places where the test build looks in.

#include "commands/dispatcher.hpp"
#include "commands/file_dialog.hpp"
#include "common/environment.hpp"
#include "shell/asset_scope.hpp"
#include "shell/gobject_internal.hpp"
#include "shell/run.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

inline constexpr std::string_view app_scheme = "trezzolane";
inline constexpr std::string_view app_origin = "trezzolane://localhost/";
inline constexpr std::string_view picture_scheme = "asset";
inline constexpr std::string_view picture_origin = "asset://localhost/";

template <typename F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

// Runs `work` on the main loop; at once when called there. Work sent after the loop has ended never
// runs.
void on_main_thread(std::function<void()> work);

struct Shell;

// What the test build adds to the window (see test_hook.hpp); the shipped program has none. Every
// call comes on the main thread.
class TestHook {
public:
    virtual ~TestHook() = default;
    // The window is shown and the start-up done.
    virtual void started(Shell& shell) = 0;
    virtual void page_loaded(std::string_view uri) = 0;
    virtual void chooser_shown(const commands::DialogRequest& request) = 0;
    virtual void chooser_answered(const std::optional<std::filesystem::path>& chosen) = 0;
};

// GTK's native chooser, shown on the main thread for a caller on another thread. At exit, close()
// answers every request still waiting "cancelled", so no command waits for a chooser nobody can
// see.
class Chooser final : public commands::FileDialog {
public:
    explicit Chooser(Shell& shell);
    ~Chooser() override;
    Chooser(const Chooser&) = delete;
    Chooser& operator=(const Chooser&) = delete;

    // Fails on the main thread (it would wait for itself); after close() answers "cancelled" at
    // once.
    common::Result<std::optional<std::filesystem::path>>
    choose(const commands::DialogRequest& request) override;

    // Answers the requests still waiting "cancelled" and closes their choosers; later requests are
    // answered "cancelled" without a chooser. Main thread.
    void close();

private:
    struct Request;

    void show(Request* request);
    void answer(Request* request, std::optional<std::filesystem::path> chosen);
    void deliver(Request& done, std::optional<std::filesystem::path> chosen);
    static void response(GtkNativeDialog* native, gint response, gpointer data);

    Shell& shell_;
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::unique_ptr<Request>> waiting_;
};

struct Shell {
    common::Environment environment;
    TestHook* hook = nullptr;
    Owned<GtkApplication> application;
    // The window and what lives inside it; cleared when the window is destroyed.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::string, GtkWidget*> menu_items;
    AssetScope scope;
    Chooser chooser{*this};
    // Makes the program's core once the window is shown.
    StartCore start;
    std::unique_ptr<Core> core;
    bool activated = false;

    Shell(common::Environment env, StartCore start_core)
        : environment(std::move(env))
        , start(std::move(start_core)) {}
};

// Pushes an event to the page as window.__tc_emit(name, payload); from any thread. Dropped once the
// window is gone.
void emit(Shell& shell, const std::string& name, const nlohmann::json& payload);

// The page's own scheme and the picture scheme, on the default web context; navigation and new
// windows of a view kept to the page's origin.
void register_schemes(Shell& shell);
void keep_to_origin(WebKitWebView* view);

// The command bridge: the script message handler "tc" with reply, on the view's content manager.
void connect_bridge(Shell& shell, WebKitWebView* view);

// The menu bar of the program's menu; items are remembered in shell.menu_items.
GtkWidget* menu_bar(Shell& shell, GtkAccelGroup* accelerators);

// Runs the program, with the test build's hook when one is given; see run().
int run_shell(TestHook* hook, const StartCore& start);

} // namespace shell::detail
