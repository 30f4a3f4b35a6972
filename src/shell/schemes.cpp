// The page's origin: trezzolane://localhost/ from the compiled-in asset table, pictures from
// asset://localhost/ inside the asset scope, and navigation kept to the page's origin.

#include "assets/assets.hpp"
#include "shell/shell_internal.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace shell::detail {

namespace {

// The one answer for every refused or failed request: a wrong origin, an unknown asset and an
// unreadable file look the same to the page.
void finish_not_found(WebKitURISchemeRequest* request) {
    static constexpr char body[] = "not found";
    // The text is static, so the stream needs no function to free it. The closing zero is left
    // out: the array has 10 bytes and 9 are sent.
    const auto stream = adopt(g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr));
    const auto response = adopt(webkit_uri_scheme_response_new(stream.get(), sizeof body - 1));
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Sends a 200 answer with `length` bytes from `stream`. The caller keeps its own reference on the
// stream and may drop it afterwards, since the response holds another.
void finish_with(WebKitURISchemeRequest* request,
                 GInputStream* stream,
                 gint64 length,
                 std::string_view content_type,
                 bool with_policy) {
    const auto response = adopt(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    // WebKit takes the bare media type here; with "nosniff" a style sheet typed "text/css;
    // charset=..." would not count as a style sheet. The page's text assets are UTF-8, its default.
    const std::string media_type(content_type.substr(0, content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
    // The response takes these headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (with_policy) {
        // The bridge is the message handler and pictures come from our asset scheme: the policy
        // names those schemes only, not the http://*.localhost addresses that would reach a local
        // server.
        const std::string policy = assets::content_security_policy_with("ipc:", "asset:");
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // WebKit sends every address of the scheme here, whatever its host, and the path used below no
    // longer shows the host. Without this test another host would be served the same assets.
    if (!uri.starts_with(app_origin)) {
        finish_not_found(request);
        return;
    }
    // The path keeps its leading slash, the same form of key that build_context looks up.
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto asset = assets::find_asset(path == nullptr ? "" : path);
    if (!asset) {
        finish_not_found(request);
        return;
    }
    auto bytes = assets::decompress(*asset);
    if (!bytes) {
        std::fprintf(stderr, "page: %s\n", bytes.failure_text().c_str());
        finish_not_found(request);
        return;
    }
    // The memory stream reads these bytes in place and can outlive this function. The string is
    // therefore tied to the stream object and deleted with it, which is why the stream's own free
    // function does nothing.
    auto* held = new std::string(std::move(*bytes));
    const auto stream = adopt(g_memory_input_stream_new_from_data(
        held->data(), static_cast<gssize>(held->size()), [](gpointer) {}));
    g_object_set_data_full(G_OBJECT(stream.get()), "tc-bytes", held, [](gpointer data) {
        delete static_cast<std::string*>(data);
    });
    finish_with(request,
                stream.get(),
                static_cast<gint64>(held->size()),
                asset->content_type,
                asset->content_type.starts_with("text/html"));
}

void serve_picture(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(picture_origin)) {
        finish_not_found(request);
        return;
    }
    uri.remove_prefix(picture_origin.size());
    // The query and fragment are cut while the path is still percent-encoded, so an encoded
    // question mark stays part of the name: "a%3Fb.png?v=1" becomes "a%3Fb.png".
    uri = uri.substr(0, uri.find_first_of("?#"));
    auto fd = shell.scope.open(uri);
    if (!fd) {
        finish_not_found(request);
        return;
    }

    struct stat status {};

    // The size is taken from the open descriptor and not from the path, so it belongs to the very
    // file that is streamed, even if the path is replaced in between.
    if (::fstat(fd->get(), &status) != 0) {
        finish_not_found(request);
        return;
    }
    // The decoded path serves only to choose the content type; the file is already open.
    const std::string decoded = percent_decode(uri).value_or("");
    // release() gives the descriptor up and TRUE makes the stream close it, so it has one owner at
    // a time. On the returns above it still belongs to `fd`.
    const auto stream = adopt(g_unix_input_stream_new(fd->release(), TRUE));
    finish_with(request,
                stream.get(),
                static_cast<gint64>(status.st_size),
                picture_content_type(decoded),
                false);
}

// TRUE tells WebKit that the decision was made here, FALSE leaves it to WebKit's default handling.
gboolean decide_policy(WebKitWebView*,
                       WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type,
                       gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The slash at the end of app_origin matters: a host that merely begins with "localhost"
        // does not match. A missing address is refused too.
        if (uri != nullptr && std::string_view(uri).starts_with(app_origin)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // A new window is refused whatever its address, even one of the page's own origin.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return FALSE;
    }
    return FALSE;
}

} // namespace

// Must run before the first load. The handlers are set on the default context, which a view made
// by webkit_web_view_new uses, and they keep the address of `shell`, so it must outlive the
// requests.
void register_schemes(Shell& shell) {
    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_web_context_register_uri_scheme(
        web, std::string(app_scheme).c_str(), &serve_page, &shell, nullptr);
    webkit_web_context_register_uri_scheme(
        web, std::string(picture_scheme).c_str(), &serve_picture, &shell, nullptr);
    // Both schemes count as secure, so that WebKit does not treat the page or its pictures as
    // insecure content.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(picture_scheme).c_str());
    // Only the page's own scheme is opened to cross-origin requests; the picture scheme is left
    // out.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(app_scheme).c_str());
}

// The handler needs no state of the run, so it gets no data. It has to be connected before the
// view's first load, or that navigation would go unchecked.
void keep_to_origin(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", callback(&decide_policy), nullptr);
}

} // namespace shell::detail
