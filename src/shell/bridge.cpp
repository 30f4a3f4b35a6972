// The command bridge: the page's messages through the script message handler "tc" with reply, read
// by commands::bridge as the test host reads them, and answered on the main thread.

#include "commands/bridge.hpp"

#include "shell/shell_internal.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace shell::detail {

namespace {

using nlohmann::json;

constexpr const char* handler_name = "tc";

// A message waiting for its reply; given back on the main thread when answered.
struct PendingReply {
    Owned<WebKitScriptMessageReply> reply;
    Owned<JSCContext> context;
};

void answer(const std::shared_ptr<PendingReply>& pending,
            const common::Result<nlohmann::ordered_json>& result) {
    on_main_thread([pending, text = commands::bridge::reply_text(result)] {
        {
            const auto value = adopt(jsc_value_new_string(pending->context.get(), text.c_str()));
            webkit_script_message_reply_return_value(pending->reply.get(), value.get());
        }
        // Released here rather than with the last copy of the reply, which may go on a worker
        // thread.
        pending->reply.reset();
        pending->context.reset();
    });
}

std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) {
        return {};
    }
    char* text = jsc_value_to_string(message);
    std::string copy = text == nullptr ? std::string() : std::string(text);
    g_free(text);
    return copy;
}

gboolean bridge_message(WebKitUserContentManager*,
                        JSCValue* message,
                        WebKitScriptMessageReply* reply,
                        gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    auto pending = std::make_shared<PendingReply>(PendingReply{
        .reply = Owned<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply)),
        .context = hold(jsc_value_get_context(message))});
    // Only the program's own page may call it; navigation anywhere else is refused, so this holds
    // for every frame the view can show.
    const char* shown = shell.view != nullptr ? webkit_web_view_get_uri(shell.view) : nullptr;
    if (shown == nullptr || !std::string_view(shown).starts_with(app_origin)) {
        answer(pending, common::fail("This page may not call the program."));
        return TRUE;
    }
    auto read = commands::bridge::read_message(message_text(message));
    if (!read) {
        answer(pending, common::fail(read.error()));
        return TRUE;
    }
    if (const auto* zoom = std::get_if<commands::bridge::Zoom>(&*read)) {
        webkit_web_view_set_zoom_level(shell.view, zoom->factor);
        answer(pending, json(nullptr));
        return TRUE;
    }
    if (std::holds_alternative<commands::bridge::PicturesFolder>(*read)) {
        const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
        if (pictures == nullptr) {
            answer(pending, common::fail("The Pictures folder of this user is not known."));
        } else {
            answer(pending, nlohmann::ordered_json(std::string(pictures)));
        }
        return TRUE;
    }
    if (const auto* join = std::get_if<commands::bridge::JoinPaths>(&*read)) {
        answer(pending, nlohmann::ordered_json(commands::bridge::join_paths(join->parts)));
        return TRUE;
    }
    auto& command = std::get<commands::bridge::Command>(*read);
    if (!shell.core) {
        answer(pending, common::fail("The program is still starting."));
        return TRUE;
    }
    const commands::Handled handled = shell.core->dispatcher().dispatch(
        command.name,
        std::move(command.args),
        [pending](common::Result<nlohmann::ordered_json> result) { answer(pending, result); });
    if (handled == commands::Handled::no) {
        answer(pending, common::fail(commands::not_found_text(command.name)));
    }
    return TRUE;
}

} // namespace

void connect_bridge(Shell& shell, WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(
        content, "script-message-with-reply-received::tc", callback(&bridge_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, handler_name, nullptr);
}

} // namespace shell::detail
