// The program's run: the GTK application, its one window with the page, the start-up, and the exit
// step.

#include "shell/run.hpp"

#include "assets/assets.hpp"
#include "commands/bridge.hpp"
#include "common/app_identity.hpp"
#include "errlog/errlog.hpp"
#include "shell/context_thread.hpp"
#include "shell/shell_internal.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace shell {

namespace detail {

namespace {

using nlohmann::json;

// The widgets go with their window, so the borrowed pointers are cleared here. Later events, menu
// actions and activations read null as "the window is gone".
void window_destroyed(GtkWidget*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.window = nullptr;
    shell.view = nullptr;
    shell.menu_items.clear();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        // The hook is used without a test because create_window connects this handler only when
        // there is one.
        shell.hook->page_loaded(uri == nullptr ? "" : uri);
    }
}

void set_icon(GtkWindow* window) {
    const auto icon = assets::window_icon_rgba();
    // g_bytes_new copies the pixels and the pixbuf takes its own reference on them, so both local
    // owners can let go at the end of the function.
    const auto pixels = adopt(g_bytes_new(icon.data(), icon.size()));
    // Each pixel is four samples of 8 bits, alpha included, and the rows have no padding: a side
    // of 32 gives 128 bytes a row.
    const auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(pixels.get(),
                                                        GDK_COLORSPACE_RGB,
                                                        TRUE,
                                                        8,
                                                        assets::window_icon_side,
                                                        assets::window_icon_side,
                                                        assets::window_icon_side * 4));
    gtk_window_set_icon(window, pixbuf.get());
}

// Builds the window from the outside in and starts the load last, so that the bridge, the
// navigation rule and the load handler are in place before the page's first request. The page's
// scheme must already be registered.
void create_window(Shell& shell) {
    const assets::WindowSettings settings = assets::main_window();
    shell.window = gtk_application_window_new(shell.application.get());
    GtkWindow* window = GTK_WINDOW(shell.window);
    g_signal_connect(shell.window, "destroy", callback(&window_destroyed), &shell);
    gtk_window_set_title(window, std::string(settings.title).c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_icon(window);

    // The window takes its own reference on the group, so this one may end with the function while
    // the accelerators keep working.
    const auto accelerators = adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(window, accelerators.get());
    GtkWidget* bar = menu_bar(shell, accelerators.get());

    shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    connect_bridge(shell, shell.view);
    keep_to_origin(shell.view);
    if (shell.hook != nullptr) {
        g_signal_connect(shell.view, "load-changed", callback(&load_changed), &shell);
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The bar keeps its natural height and the view below takes all the remaining space.
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(shell.window), box);
    gtk_widget_show_all(shell.window);
    const std::string start = std::string(app_origin) + std::string(settings.content);
    webkit_web_view_load_uri(shell.view, start.c_str());
}

// The callbacks given to the core refer to `shell` and do not copy it. run_shell keeps that record
// on its stack until after the core is reset, which is what makes the references valid.
void start_up(Shell& shell) {
    shell.core =
        shell.start(shell.environment,
                    Window{.set_asset_scope =
                               [&shell](const std::vector<std::filesystem::path>& folders) {
                                   return shell.scope.set(folders);
                               },
                           .deliver_event =
                               [&shell](std::string_view name, const json& payload) {
                                   emit(shell, std::string(name), payload);
                               },
                           .file_dialog = &shell.chooser,
                           .main_thread = &on_main_thread});
}

// GTK may activate an application more than once. Only the first activation builds anything; a
// later one brings the existing window to the front, or does nothing once it is destroyed.
void activate(GtkApplication*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.activated) {
        if (shell.window != nullptr) {
            gtk_window_present(GTK_WINDOW(shell.window));
        }
        return;
    }
    shell.activated = true;
    // The schemes come first because create_window already loads a page address, and the core
    // comes after the window is shown, as StartCore promises.
    register_schemes(shell);
    create_window(shell);
    start_up(shell);
    if (shell.hook != nullptr) {
        shell.hook->started(shell);
    }
}

// GLib calls this from the main loop and not inside the signal handler, so ordinary GLib calls are
// allowed. Quitting makes g_application_run return, and run_shell then goes through the same exit
// step as after a closed window. The source stays installed, so a repeated signal comes here too.
gboolean quit_on_signal(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    g_application_quit(G_APPLICATION(shell.application.get()));
    return G_SOURCE_CONTINUE;
}

} // namespace

void on_main_thread(std::function<void()> work) {
    // The caller may return before the work runs, so the function moves to the heap. The last
    // callback deletes it when GLib drops the source, whether or not it ran.
    auto* held = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr,
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held,
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The script text is finished on the calling thread, so `name` and `payload` need not outlive the
// call. The name "saved" with the payload 1 gives window.__tc_emit && window.__tc_emit("saved",
// 1); and the first half drops the event quietly while the page has not yet defined the function.
void emit(Shell& shell, const std::string& name, const json& payload) {
    std::string script = "window.__tc_emit && window.__tc_emit(" +
                         commands::bridge::json_text(json(name)) + ", " +
                         commands::bridge::json_text(payload) + ");";
    on_main_thread([&shell, script = std::move(script)] {
        // The view is tested here and not in the caller, because it is set and cleared on the main
        // thread; a test on another thread could be out of date when the script runs.
        if (shell.view != nullptr) {
            webkit_web_view_evaluate_javascript(
                shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
}

int run_shell(TestHook* hook, const StartCore& start) {
    errlog::install_panic_hook();
    Shell shell(common::Environment::capture_at_start(), start);
    shell.hook = hook;

    if (auto context = run_on_context_thread(&build_context); !context) {
        const std::string message =
            "the generated application context panicked during creation: " + context.failure_text();
        (void)errlog::record("panic at startup", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        // The start-up has no other thread yet that could run the exit handlers beside this one.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        std::exit(context_failure_status);
    }

    g_set_prgname(std::string(common::program_name).c_str());
    // Several runs of the program may share a session; each keeps its own window and engine.
    shell.application = adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    g_signal_connect(shell.application.get(), "activate", callback(&activate), &shell);
    // These sources are dispatched by the main loop, so a signal that arrives before
    // g_application_run is acted on once the loop runs.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, &quit_on_signal, &shell);
    }

    const int status = g_application_run(G_APPLICATION(shell.application.get()), 0, nullptr);
    // The loop has ended: a chooser still open can no longer be answered by anyone, so its command
    // is answered "cancelled" and can finish below.
    shell.chooser.close();
    // The window is gone: progress relays that outlive it drop their records.
    if (shell.core) {
        shell.core->close_events();
        // The exit step: running bring-ins pause and the upkeep ends while their library is still
        // open; the library engine closes, stopping a private cluster this run started; then the
        // commands still running finish.
        shell.core->stop();
    }
    // The core was given callbacks into `shell` and a pointer to its chooser, so it is destroyed
    // while both still exist.
    shell.core.reset();
    return status;
}

} // namespace detail

int run(const StartCore& start) {
    return detail::run_shell(nullptr, start);
}

} // namespace shell
