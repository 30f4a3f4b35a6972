#include "shell/run.hpp"

#include "app_context/app_context.hpp"
#include "common/environment.hpp"
#include "common/install_paths.hpp"
#include "errlog/errlog.hpp"
#include "lib/dispatcher.hpp"
#include "lib/file_dialog.hpp"
#include "lib/table/table.hpp"
#include "shell/app_menu.hpp"
#include "shell/asset_scope.hpp"
#include "shell/context_thread.hpp"
#include "shell/startup.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

namespace {

using nlohmann::json;

constexpr std::string_view app_scheme = "trezzolane";
constexpr std::string_view app_origin = "trezzolane://localhost/";
constexpr std::string_view picture_scheme = "asset";
constexpr std::string_view picture_origin = "asset://localhost/";
constexpr const char* bridge_name = "tc";

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <typename F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

// Runs `work` on the main loop; at once when called there.
void on_main_thread(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Shell;

// GTK's native chooser, shown on the main thread for a caller on another thread.
class GtkDialog final : public lib::FileDialog {
public:
    explicit GtkDialog(Shell& shell) : shell_(shell) {}
    common::Result<std::optional<std::filesystem::path>> choose(const lib::DialogRequest& request) override;

private:
    Shell& shell_;
};

struct Shell {
    common::Environment environment;
    bool test_hook = false;
    GtkApplication* application = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::string, GtkWidget*> menu_items;
    AssetScope scope;
    GtkDialog dialog{*this};
    Runtime runtime;
    std::unique_ptr<Program> program;
    std::unique_ptr<lib::Dispatcher> dispatcher;
    bool activated = false;

    explicit Shell(common::Environment env) : environment(std::move(env)) {}
};

// ---- events to the page ----

void emit(Shell& shell, const std::string& name, const json& payload) {
    std::string script = "window.__tc_emit && window.__tc_emit(" + dump(json(name)) + ", " + dump(payload) + ");";
    on_main_thread([&shell, script = std::move(script)] {
        if (shell.view != nullptr) {
            webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    });
}

// ---- the test hook ----

void hook_print(const json& line) {
    const std::string text = dump(line) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void hook_answer(const json& id, common::Result<json> result) {
    if (result) {
        hook_print(json{{"id", id}, {"value", *result}});
    } else {
        hook_print(json{{"id", id}, {"error", result.failure_text()}});
    }
}

struct ScriptCall {
    json id;
};

void hook_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        hook_answer(call->id, common::fail(error != nullptr ? error->message : "the script failed"));
        g_clear_error(&error);
        return;
    }
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    json parsed = text == nullptr ? json(nullptr) : json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
    hook_answer(call->id, parsed);
}

void hook_line(Shell& shell, const std::string& line) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) {
        hook_print(json{{"error", "not a JSON object"}});
        return;
    }
    const json id = request.value("id", json(nullptr));
    if (auto js = request.find("js"); js != request.end() && js->is_string()) {
        const std::string body = js->get<std::string>();
        webkit_web_view_call_async_javascript_function(shell.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       &hook_script_done, new ScriptCall{id});
        return;
    }
    if (request.contains("size")) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(shell.window), &width, &height);
        GtkAllocation view{};
        gtk_widget_get_allocation(GTK_WIDGET(shell.view), &view);
        hook_answer(id, json{{"window", {width, height}}, {"view", {view.width, view.height}}});
        return;
    }
    if (auto size = request.find("resize"); size != request.end() && size->is_array() && size->size() == 2) {
        gtk_window_resize(GTK_WINDOW(shell.window), (*size)[0].get<int>(), (*size)[1].get<int>());
        hook_answer(id, json(nullptr));
        return;
    }
    if (auto item = request.find("menu"); item != request.end() && item->is_string()) {
        const auto found = shell.menu_items.find(item->get<std::string>());
        if (found == shell.menu_items.end()) {
            hook_answer(id, common::fail("no menu item {}", item->get<std::string>()));
            return;
        }
        gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
        hook_answer(id, json(nullptr));
        return;
    }
    hook_answer(id, common::fail("unknown request"));
}

gboolean hook_readable(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if ((condition & G_IO_IN) != 0) {
        gchar* line = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line != nullptr) {
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            if (!text.empty()) {
                hook_line(shell, text);
            }
            return G_SOURCE_CONTINUE;
        }
        g_free(line);
        if (status == G_IO_STATUS_AGAIN) {
            return G_SOURCE_CONTINUE;
        }
    }
    return G_SOURCE_REMOVE;
}

void start_hook(Shell& shell) {
    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &hook_readable, &shell);
    g_io_channel_unref(channel);
}

// ---- the page's own scheme ----

void finish_not_found(WebKitURISchemeRequest* request) {
    static constexpr char body[] = "not found";
    GInputStream* stream = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof body - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, std::string_view content_type,
                 bool with_policy) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // WebKit takes the bare media type here; with "nosniff" a style sheet typed "text/css; charset=..." would
    // not count as a style sheet. The page's text assets are UTF-8, its default.
    const std::string media_type(content_type.substr(0, content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (with_policy) {
        // The bridge is the message handler and pictures come from our asset scheme: the policy names
        // those schemes only, not the http://*.localhost addresses that would reach a local server.
        const std::string policy = app_context::content_security_policy_with("ipc:", "asset:");
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!starts_with(uri, app_origin)) {
        finish_not_found(request);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto asset = app_context::find_asset(path == nullptr ? "" : path);
    if (!asset) {
        finish_not_found(request);
        return;
    }
    auto bytes = app_context::decompress(*asset);
    if (!bytes) {
        std::fprintf(stderr, "page: %s\n", bytes.failure_text().c_str());
        finish_not_found(request);
        return;
    }
    auto* held = new std::string(std::move(*bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "tc-bytes", held, [](gpointer data) { delete static_cast<std::string*>(data); });
    finish_with(request, stream, static_cast<gint64>(held->size()), asset->content_type,
                asset->content_type.starts_with("text/html"));
    g_object_unref(stream);
}

void serve_picture(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!starts_with(uri, picture_origin)) {
        finish_not_found(request);
        return;
    }
    uri.remove_prefix(picture_origin.size());
    uri = uri.substr(0, uri.find_first_of("?#"));
    auto fd = shell.scope.open(uri);
    if (!fd) {
        finish_not_found(request);
        return;
    }
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) {
        finish_not_found(request);
        return;
    }
    const std::string decoded = percent_decode(uri).value_or("");
    GInputStream* stream = g_unix_input_stream_new(fd->release(), TRUE);
    finish_with(request, stream, static_cast<gint64>(status.st_size), picture_content_type(decoded), false);
    g_object_unref(stream);
}

// ---- the command bridge ----

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void answer(PendingReply pending, const common::Result<json>& result) {
    const std::string text = result ? dump(json{{"value", *result}}) : dump(json{{"error", result.failure_text()}});
    on_main_thread([pending, text] {
        JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    });
}

gboolean bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    PendingReply pending{.reply = webkit_script_message_reply_ref(reply),
                         .context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    // Only the program's own page may call it; navigation anywhere else is refused, so this holds for
    // every frame the view can show.
    const char* shown = shell.view != nullptr ? webkit_web_view_get_uri(shell.view) : nullptr;
    if (shown == nullptr || !starts_with(shown, app_origin)) {
        answer(pending, common::fail("This page may not call the program."));
        return TRUE;
    }
    json request;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        request = json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!request.is_object()) {
        answer(pending, common::fail("the program did not understand the message"));
        return TRUE;
    }
    if (auto zoom = request.find("zoom"); zoom != request.end()) {
        if (!zoom->is_number() || zoom->get<double>() < 0.25 || zoom->get<double>() > 5.0) {
            answer(pending, common::fail("the zoom must be a number from 0.25 to 5"));
            return TRUE;
        }
        webkit_web_view_set_zoom_level(shell.view, zoom->get<double>());
        answer(pending, json(nullptr));
        return TRUE;
    }
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
        answer(pending, common::fail("the program did not understand the message"));
        return TRUE;
    }
    json args = request.value("args", json::object());
    if (!shell.dispatcher) {
        answer(pending, common::fail("The program is still starting."));
        return TRUE;
    }
    const std::string name = command->get<std::string>();
    const lib::Handled handled = shell.dispatcher->dispatch(
        name, std::move(args), [pending](common::Result<json> result) { answer(pending, result); });
    if (handled == lib::Handled::no) {
        answer(pending, common::fail(lib::not_found_text(name)));
    }
    return TRUE;
}

// ---- navigation ----

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && starts_with(uri, app_origin)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return FALSE;
    }
    return FALSE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    if (event == WEBKIT_LOAD_FINISHED && shell.test_hook) {
        const char* uri = webkit_web_view_get_uri(view);
        hook_print(json{{"event", "loaded"}, {"uri", uri == nullptr ? "" : uri}});
    }
}

// ---- the menu ----

void menu_activated(GtkMenuItem* item, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tc-id"));
    if (auto event = app_menu::on_event(id)) {
        emit(shell, event->name, event->payload);
        return;
    }
    if (id == "quit") {
        gtk_window_close(GTK_WINDOW(shell.window));
    } else if (id == "minimize") {
        gtk_window_iconify(GTK_WINDOW(shell.window));
    } else if (id == "undo") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_UNDO);
    } else if (id == "redo") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_REDO);
    } else if (id == "cut") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_CUT);
    } else if (id == "copy") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_COPY);
    } else if (id == "paste") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_PASTE);
    } else if (id == "select-all") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    }
}

// "CmdOrCtrl+Shift+Z" as a GTK key and modifiers.
std::pair<guint, GdkModifierType> accelerator_of(std::string_view text) {
    int modifiers = 0;
    guint key = 0;
    while (!text.empty()) {
        const std::size_t plus = text.find('+', 1);
        const std::string_view part = text.substr(0, plus);
        text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
        if (part == "CmdOrCtrl") {
            modifiers |= GDK_CONTROL_MASK;
        } else if (part == "Shift") {
            modifiers |= GDK_SHIFT_MASK;
        } else if (part == "=") {
            key = GDK_KEY_equal;
        } else if (part == "-") {
            key = GDK_KEY_minus;
        } else if (part.size() == 1) {
            key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(part[0]))));
        }
    }
    return {key, static_cast<GdkModifierType>(modifiers)};
}

GtkWidget* render_menu(Shell& shell, const app_menu::Menu& menu, GtkAccelGroup* accelerators) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const app_menu::Submenu& submenu : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
        for (const app_menu::Item& item : submenu.items) {
            if (item.separator()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(entry), "tc-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", callback(&menu_activated), &shell);
            if (!item.accelerator.empty()) {
                const auto [key, modifiers] = accelerator_of(item.accelerator);
                if (key != 0) {
                    gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
                }
            }
            shell.menu_items[item.id] = entry;
            gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

// ---- the window and the start-up hook ----

void create_window(Shell& shell) {
    const app_context::WindowSettings settings = app_context::main_window();
    shell.window = gtk_application_window_new(shell.application);
    gtk_window_set_title(GTK_WINDOW(shell.window), std::string(settings.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(shell.window), settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    const auto icon = app_context::window_icon_rgba();
    GBytes* pixels = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, app_context::window_icon_side,
                                                  app_context::window_icon_side, app_context::window_icon_side * 4);
    gtk_window_set_icon(GTK_WINDOW(shell.window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(shell.window), accelerators);
    GtkWidget* bar = render_menu(shell, app_menu::build(app_menu::default_menu()), accelerators);
    g_object_unref(accelerators);

    shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.view);
    g_signal_connect(content, "script-message-with-reply-received::tc", callback(&bridge_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_name, nullptr);
    g_signal_connect(shell.view, "decide-policy", callback(&decide_policy), &shell);
    g_signal_connect(shell.view, "load-changed", callback(&load_changed), &shell);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(shell.window), box);
    gtk_widget_show_all(shell.window);
    const std::string start = std::string(app_origin) + std::string(settings.content);
    webkit_web_view_load_uri(shell.view, start.c_str());
}

void start_up(Shell& shell) {
    Program::Options options{.error_log_dir = errlog::default_dir(),
                             .share_folder = common::share_folder(),
                             .allow_folder = [&shell](const std::filesystem::path& folder) {
                                 return shell.scope.allow(folder);
                             },
                             .deliver_event = [&shell](std::string_view name, const json& payload) {
                                 emit(shell, std::string(name), payload);
                             }};
    shell.program = Program::start(shell.environment, shell.runtime, std::move(options));
    auto table = lib::table::build();
    if (!table) {
        errlog::panic("Failed to setup app: " + table.failure_text());
    }
    shell.dispatcher = std::make_unique<lib::Dispatcher>(std::move(*table), shell.program->context(&shell.dialog),
                                                         lib::Dispatcher::Options{.main_thread = &on_main_thread});
}

void activate(GtkApplication*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.activated) {
        gtk_window_present(GTK_WINDOW(shell.window));
        return;
    }
    shell.activated = true;
    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_web_context_register_uri_scheme(web, std::string(app_scheme).c_str(), &serve_page, &shell, nullptr);
    webkit_web_context_register_uri_scheme(web, std::string(picture_scheme).c_str(), &serve_picture, &shell, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(picture_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    create_window(shell);
    start_up(shell);
    if (shell.test_hook) {
        start_hook(shell);
    }
}

gboolean quit_on_signal(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    g_application_quit(G_APPLICATION(shell.application));
    return G_SOURCE_CONTINUE;
}

// ---- the chooser ----

struct DialogCall {
    Shell* shell;
    lib::DialogRequest request;
    std::promise<common::Result<std::optional<std::filesystem::path>>> answer;
};

void dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
        if (file != nullptr) {
            chosen = std::filesystem::path(file);
            g_free(file);
        }
    }
    call->answer.set_value(std::move(chosen));
    g_object_unref(native);
}

void show_dialog(DialogCall* call) {
    const bool folder = call->request.kind == lib::DialogRequest::Kind::folder;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        call->request.title.c_str(), call->shell->window != nullptr ? GTK_WINDOW(call->shell->window) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, folder ? "_Select" : "_Open",
        "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (!call->request.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        for (const std::string& extension : call->request.extensions) {
            const std::string pattern = "*." + extension;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
    }
    if (call->request.start_folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), call->request.start_folder->c_str());
    }
    g_signal_connect(native, "response", callback(&dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

common::Result<std::optional<std::filesystem::path>> GtkDialog::choose(const lib::DialogRequest& request) {
    if (g_main_context_is_owner(g_main_context_default())) {
        return common::fail("the chooser cannot wait on the main thread");
    }
    auto* call = new DialogCall{.shell = &shell_, .request = request, .answer = {}};
    auto answer = call->answer.get_future();
    on_main_thread([call] { show_dialog(call); });
    return answer.get();
}

} // namespace

int run() {
    errlog::install_panic_hook();
    Shell shell(common::Environment::capture_at_start());
    shell.test_hook = shell.environment.get("TC_TEST_HOOK").value_or("") == "1";

    if (auto context = run_on_context_thread(&build_context); !context) {
        const std::string message = "the generated application context panicked during creation: " +
                                    context.failure_text();
        (void)errlog::record("panic at startup", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::exit(context_failure_status);
    }

    g_set_prgname(std::string(app_context::program_name).c_str());
    // Several runs of the program may share a session; each keeps its own window and engine.
    shell.application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(shell.application, "activate", callback(&activate), &shell);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, &quit_on_signal, &shell);
    }

    const int status = g_application_run(G_APPLICATION(shell.application), 0, nullptr);
    // The window is gone: progress relays that outlive it drop their records.
    if (shell.program) {
        shell.program->close_events();
    }

    // The exit step: running bring-ins pause and the upkeep ends, while their library is still open; the
    // library engine closes, stopping a private cluster this run started; then the commands still running
    // finish.
    shell.runtime.stop();
    if (shell.program) {
        shell.program->close_engine();
    }
    if (shell.dispatcher) {
        shell.dispatcher->finish();
        shell.dispatcher.reset();
    }
    shell.program.reset();
    g_object_unref(shell.application);
    return status;
}

} // namespace shell
