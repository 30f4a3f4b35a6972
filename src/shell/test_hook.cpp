/*
 * Lets a test program drive the window over standard input and output from inside the GLib main
 * loop. started() puts a watch on descriptor 0, readable() takes one line per call from it, and
 * request() acts on that line. Every branch of request() answers at once except a script, whose
 * answer script_done() prints when WebKit has finished. A script's answer can therefore come after
 * the answers to later requests, and only the id pairs the two.
 */
#include "shell/test_hook.hpp"

#include "commands/bridge.hpp"
#include "shell/shell_internal.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace shell {

namespace {

using detail::Shell;
using nlohmann::json;

// Flushes after each line, because standard output into a pipe is fully buffered and the reader
// would otherwise wait for an answer still held here.
void print(const json& line) {
    const std::string text = commands::bridge::json_text(line) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void print_answer(const json& id, const common::Result<json>& result) {
    if (result) {
        print(json{{"id", id}, {"value", *result}});
    } else {
        print(json{{"id", id}, {"error", result.failure_text()}});
    }
}

// Carries the id over the asynchronous call: request() allocates it and script_done() frees it on
// both of its paths.
struct ScriptCall {
    json id;
};

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    const auto value = detail::adopt(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &error));
    if (!value) {
        // The message belongs to the GError, so the answer is printed before the error is cleared.
        print_answer(call->id,
                     common::fail(error != nullptr ? error->message : "the script failed"));
        g_clear_error(&error);
        return;
    }
    // Undefined has no JSON text and is answered as null, as for a body without a return; "return
    // 1 + 1" gives the text 2 and so the value 2.
    char* text = jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0);
    const json parsed = text == nullptr ? json(nullptr) : json::parse(text, nullptr, false);
    g_free(text);
    print_answer(call->id, parsed);
}

void request(Shell& shell, const std::string& line) {
    // Parsing without exceptions turns malformed text into a discarded value, which is no object
    // and so gets the error line below.
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object()) {
        print(json{{"error", "not a JSON object"}});
        return;
    }
    const json id = request.value("id", json(nullptr));
    if (shell.window == nullptr) {
        print_answer(id, common::fail("the window is gone"));
        return;
    }
    // The keys are tried in the order js, size, resize, menu, and a js of the wrong type is passed
    // over: {"id": 3, "js": 5, "size": true} is answered with the sizes.
    if (auto js = request.find("js"); js != request.end() && js->is_string()) {
        const std::string body = js->get<std::string>();
        webkit_web_view_call_async_javascript_function(shell.view,
                                                       body.c_str(),
                                                       -1,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       &script_done,
                                                       new ScriptCall{id});
        return;
    }
    if (request.contains("size")) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(shell.window), &width, &height);
        GtkAllocation view{};
        gtk_widget_get_allocation(GTK_WIDGET(shell.view), &view);
        print_answer(id, json{{"window", {width, height}}, {"view", {view.width, view.height}}});
        return;
    }
    if (auto size = request.find("resize");
        size != request.end() && size->is_array() && size->size() == 2) {
        // GTK only passes the wish on, so the null answer means it was asked for, not that the
        // window has that size yet.
        gtk_window_resize(GTK_WINDOW(shell.window), (*size)[0].get<int>(), (*size)[1].get<int>());
        print_answer(id, json(nullptr));
        return;
    }
    if (auto item = request.find("menu"); item != request.end() && item->is_string()) {
        const auto found = shell.menu_items.find(item->get<std::string>());
        if (found == shell.menu_items.end()) {
            print_answer(id, common::fail("no menu item {}", item->get<std::string>()));
            return;
        }
        gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
        print_answer(id, json(nullptr));
        return;
    }
    print_answer(id, common::fail("the test hook knows no such request"));
}

// Returning G_SOURCE_REMOVE ends the watch and with it all further requests. That happens at end
// of input, on a read error, or on a hang-up with nothing left to read.
gboolean readable(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if ((condition & G_IO_IN) != 0) {
        gchar* line = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line != nullptr) {
            std::string text(line, length);
            g_free(line);
            // The line comes with its terminator, so "\r\n" loses both characters, and a blank
            // line ends up empty and gets no answer.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            if (!text.empty()) {
                request(shell, text);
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

class StandardStreams final : public detail::TestHook {
public:
    void started(Shell& shell) override {
        // The watch holds its own reference to the channel, so this one may go at the end of the
        // call. The shell is passed by address and must outlive the watch.
        const auto channel = detail::adopt(g_io_channel_unix_new(0));
        g_io_add_watch(channel.get(),
                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                       &readable,
                       &shell);
    }

    void page_loaded(std::string_view uri) override {
        print(json{{"event", "loaded"}, {"uri", std::string(uri)}});
    }

    void chooser_shown(const commands::DialogRequest& request) override {
        print(json{{"event", "chooser-shown"}, {"title", request.title}});
    }

    void chooser_answered(const std::optional<std::filesystem::path>& chosen) override {
        print(json{{"event", "chooser-answered"},
                   {"path", chosen ? json(chosen->string()) : json(nullptr)}});
    }
};

} // namespace

int run_with_test_hook(const StartCore& start) {
    StandardStreams hook;
    return detail::run_shell(&hook, start);
}

} // namespace shell
