/*
 * Serves the page, pictures, an event stream and the command bridge over HTTP on a loopback port,
 * and lets tests plan dialog answers and command failures. A session reads a request, the server
 * checks host, origin and token and picks a route, and the reply is posted back to the session,
 * which writes it and reads again. One thread runs the loop and does the socket work; replies and
 * events from other threads reach it by posting. The queues and the event hub are guarded by
 * mutexes.
 */
#include "test_host/test_host.hpp"

#include "assets/assets.hpp"
#include "commands/app_state.hpp"
#include "commands/bridge.hpp"
#include "commands/command.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

namespace test_host {

void ChooserQueue::push(std::filesystem::path path) {
    const std::lock_guard hold(mutex_);
    queue_.push_back(std::move(path));
}

std::optional<std::filesystem::path> ChooserQueue::next() {
    const std::lock_guard hold(mutex_);
    if (queue_.empty()) {
        // An empty queue gives no path at once; it does not wait for a test to push one.
        return std::nullopt;
    }
    auto path = std::move(queue_.front());
    queue_.pop_front();
    return path;
}

common::Result<std::optional<std::filesystem::path>>
ChooserQueue::choose(const commands::DialogRequest&) {
    // The request is not looked at, so whichever dialog comes first takes the oldest queued path.
    // An empty queue is a successful result without a path, not an error.
    return next();
}

std::size_t ChooserQueue::size() const {
    const std::lock_guard hold(mutex_);
    return queue_.size();
}

void FailureQueue::push(std::string command, std::string message) {
    const std::lock_guard hold(mutex_);
    // One message is held per command: a second push for the same command before it is taken
    // replaces the first.
    failures_[std::move(command)] = std::move(message);
}

std::optional<std::string> FailureQueue::take(const std::string& command) {
    const std::lock_guard hold(mutex_);
    const auto found = failures_.find(command);
    if (found == failures_.end()) {
        return std::nullopt;
    }
    // The message is moved out before the erase, which destroys the entry. Taking it removes it,
    // so a planned failure hits one call and the next call of that command runs normally.
    std::string message = std::move(found->second);
    failures_.erase(found);
    return message;
}

void EventHub::publish(std::string_view name, const nlohmann::json& payload) {
    // A server-sent event is a "data:" line closed by a blank line, hence the two line breaks. The
    // frame is built before the lock is taken, so the lock covers just the hand-over to the
    // listeners.
    std::string frame =
        "data: " +
        commands::bridge::json_text(nlohmann::ordered_json{{"name", name}, {"payload", payload}}) +
        "\n\n";
    const std::lock_guard hold(mutex_);
    if (closed_) {
        return;
    }
    // The hub holds its listeners weakly and so never keeps a connection alive. A session that has
    // gone is dropped from the list at the next publish, as its pointer no longer locks.
    std::erase_if(listeners_, [&frame](const std::weak_ptr<Listener>& held) {
        const std::shared_ptr<Listener> listener = held.lock();
        if (!listener) {
            return true;
        }
        // Runs with the hub's lock held, so a listener's send must neither block nor call back
        // into the hub. The session's send just posts to its loop.
        listener->send(frame);
        return false;
    });
}

void EventHub::add(std::weak_ptr<Listener> listener) {
    const std::lock_guard hold(mutex_);
    // A stream that registers after close is ignored, as nothing would be published to it.
    if (!closed_) {
        listeners_.push_back(std::move(listener));
    }
}

void EventHub::close() {
    const std::lock_guard hold(mutex_);
    // Set under the same lock that publish holds while sending, so once close returns no further
    // frame is handed to a listener.
    closed_ = true;
    listeners_.clear();
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view token_cookie = "tc-token";
// 16,777,216 bytes. A longer body makes the read fail, and the session then shuts the connection
// down without an answer.
constexpr std::size_t body_limit = 16 * 1024 * 1024;

// Compares without stopping at the first difference, so the time taken tells nothing of the token.
bool same_secret(std::string_view given, std::string_view secret) {
    // The loop below uses one index for both texts, so they must be of equal length.
    if (given.size() != secret.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // Each differing bit stays set in `difference`, so a later equal byte cannot hide an
        // earlier mismatch; the result is 0 just when all bytes agree.
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return difference == 0;
}

// Walks the items between semicolons and gives the first one with this name. For "a=1;
// tc-token=ab" the first item is "a=1", the second loses its leading space and gives "ab". The
// result is a view into `cookies` and is valid as long as that text is.
std::optional<std::string_view> cookie_value(std::string_view cookies, std::string_view name) {
    while (!cookies.empty()) {
        const auto end = cookies.find(';');
        std::string_view item = cookies.substr(0, end);
        cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        // The character after the name must be "=", so "tc-token2=x" does not pass for "tc-token".
        // An item "tc-token=" matches and gives an empty value, which is not the same as no value.
        if (item.size() > name.size() && item.substr(0, name.size()) == name &&
            item[name.size()] == '=') {
            return item.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// Works as cookie_value does, with "&" between the items: "a=1&token=ab" gives "ab" for "token".
// Values come back as they were sent, without percent-decoding.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view item = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (item.size() > name.size() && item.substr(0, name.size()) == name &&
            item[name.size()] == '=') {
            return item.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// Session holds a reference to the server, and its on_read is defined after this class because it
// calls handle.
class Server;

// One connection of a browser or a test. Its pending handlers hold it through shared_from_this, so
// it must be owned by a shared_ptr before read is called, and it goes when the last handler or
// reply callback lets go of it. It either alternates between reading a request and writing a
// reply, or turns into an event stream and reads no more requests.
class Session : public EventHub::Listener, public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server)
        : socket_(std::move(socket))
        , server_(server) {}

    void read() {
        // A parser takes a single message, so each request gets a new one. The buffer stays, since
        // it may already hold the first bytes of the next request.
        parser_.emplace();
        parser_->body_limit(body_limit);
        http::async_read(socket_,
                         buffer_,
                         *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_read(error);
                         });
    }

    // Answers on the server's own thread, whichever thread the reply comes from.
    void answer(Response response) {
        // Posting also keeps the session alive until the reply is written, even when a command
        // answers long after its request was read.
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), response = std::move(response)]() mutable {
                       self->write(std::move(response));
                   });
    }

    // Turns this connection into a stream of the program's events, until the page goes.
    void stream_events(EventHub& hub) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), &hub] {
            // No length is given, so the body lasts until the connection closes. The line ":
            // listening" is a comment in the event format: it tells a reader that the stream is
            // open without raising an event.
            self->frames_.emplace_back("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                       "Cache-Control: no-store\r\nX-Content-Type-Options: "
                                       "nosniff\r\nConnection: close\r\n\r\n: listening\n\n");
            self->write_frame();
            self->watch_for_close();
            // Registered after the head is queued, and send posts to this same loop, so no event
            // can get ahead of the response head.
            hub.add(std::static_pointer_cast<EventHub::Listener>(self));
        });
    }

    void send(std::string frame) override {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), frame = std::move(frame)]() mutable {
                       // An event may have been posted before the stream ended and run afterwards;
                       // it is dropped here.
                       if (self->stream_closed_) {
                           return;
                       }
                       self->frames_.push_back(std::move(frame));
                       // A size of 1 means the queue was empty and no write was under way, so one
                       // is started. With more frames the running write carries on to this one,
                       // since two writes on one socket must not overlap.
                       if (self->frames_.size() == 1) {
                           self->write_frame();
                       }
                   });
    }

private:
    void on_read(beast::error_code error);

    // Writes the first queued frame, then the next; a failed write ends the stream.
    void write_frame() {
        asio::async_write(socket_,
                          asio::buffer(frames_.front()),
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->frames_.pop_front();
                              if (error) {
                                  self->end_stream();
                                  return;
                              }
                              if (!self->frames_.empty()) {
                                  self->write_frame();
                              }
                          });
    }

    // The page sends nothing on a stream: a read ends only when it goes, and holds the session
    // until then.
    void watch_for_close() {
        socket_.async_read_some(asio::buffer(ignored_),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (error) {
                                        self->end_stream();
                                        return;
                                    }
                                    // Bytes that do arrive are thrown away and the wait starts
                                    // again.
                                    self->watch_for_close();
                                });
    }

    void end_stream() {
        stream_closed_ = true;
        frames_.clear();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void write(Response response) {
        // Must come before the reply is serialised: it sets the Connection header as the client's
        // request asked, and prepare_payload then sets the length, by which the client finds the
        // end of the reply on a connection that stays open.
        response.keep_alive(keep_alive_);
        response.prepare_payload();
        // async_write keeps a reference to the message, so the handler holds it on the heap until
        // the write is done.
        auto held = std::make_shared<Response>(std::move(response));
        http::async_write(socket_,
                          *held,
                          [self = shared_from_this(), held](beast::error_code error, std::size_t) {
                              if (error || !self->keep_alive_) {
                                  beast::error_code ignored;
                                  self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                                  return;
                              }
                              // The next request is read after this reply has gone out, so a
                              // connection has one request in hand at a time and its replies keep
                              // their order.
                              self->read();
                          });
    }

    tcp::socket socket_;
    // The server must outlive the loop's handlers; serve owns both and runs the loop within the
    // server's lifetime.
    Server& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // Kept from the request, because the request is gone by the time a late reply is written.
    bool keep_alive_ = false;
    // A stream of events: the frames not yet written, the first one being written.
    std::deque<std::string> frames_;
    std::array<char, 256> ignored_{};
    bool stream_closed_ = false;
};

// Accepts connections and decides what each request gets. Its handlers run on the loop's thread,
// except that the reply callback of a command may run elsewhere; that callback builds a response
// and hands it to the session.
class Server {
public:
    Server(asio::io_context& io, Services services, std::string token)
        : io_(io)
        , acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        , services_(services)
        , token_(std::move(token))
        , port_(acceptor_.local_endpoint().port())
        , host_("127.0.0.1:" + std::to_string(port_))
        , origin_("http://" + host_) {}

    [[nodiscard]] unsigned short port() const { return port_; }

    void accept() {
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!error) {
                // The temporary pointer ends with this line; the handler that read sets up keeps
                // the session from then on.
                std::make_shared<Session>(std::move(socket), *this)->read();
            }
            // A failed accept does not end the server: the next one is started as long as the
            // acceptor is open.
            if (acceptor_.is_open()) {
                accept();
            }
        });
    }

    void handle(const Request& request, const std::shared_ptr<Session>& session);

private:
    [[nodiscard]] Response
    error_response(const Request& request, http::status status, std::string_view sentence) const {
        Response response(status, request.version());
        response.set(http::field::content_type, "application/json");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "no-store");
        response.body() = commands::bridge::error_text(sentence);
        return response;
    }

    [[nodiscard]] Response json_response(const Request& request,
                                         const nlohmann::ordered_json& value) const {
        Response response(http::status::ok, request.version());
        response.set(http::field::content_type, "application/json");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "no-store");
        response.body() = commands::bridge::json_text(value);
        return response;
    }

    void command(const Request& request, std::string name, const std::shared_ptr<Session>& session);
    [[nodiscard]] Response shell_question(const Request& request) const;
    [[nodiscard]] Response
    test_request(const Request& request, std::string_view path, const json& body);
    [[nodiscard]] Response
    asset(const Request& request, std::string_view path, bool set_cookie) const;
    [[nodiscard]] Response picture(const Request& request, std::string_view encoded) const;

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    Services services_;
    std::string token_;
    unsigned short port_;
    std::string host_;
    std::string origin_;
};

void Session::on_read(beast::error_code error) {
    // Reached when the client closes the connection, sends something that is not HTTP or exceeds
    // the body limit. No reply is sent.
    if (error) {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        return;
    }
    Request request = parser_->release();
    keep_alive_ = request.keep_alive();
    // The request lives just for this call, so whatever outlasts it, such as a command's reply,
    // must copy what it needs.
    server_.handle(request, shared_from_this());
}

// The checks run in a fixed order: host, origin, token, then method and path. A request is thus
// refused before its path is looked at, and its answer does not show whether the path exists.
void Server::handle(const Request& request, const std::shared_ptr<Session>& session) {
    // A page of another site, or an address that only resolves here, must not reach the program.
    if (request[http::field::host] != host_) {
        session->answer(error_response(
            request, http::status::forbidden, "This host answers only " + host_ + "."));
        return;
    }
    const auto origin = request.find(http::field::origin);
    // A missing Origin header is let through, as plain page loads and test clients often send
    // none; the token still decides.
    if (origin != request.end() && origin->value() != origin_) {
        session->answer(error_response(
            request, http::status::forbidden, "Requests from other origins are refused."));
        return;
    }

    const std::string_view target = request.target();
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    const auto header_token = request.find("X-Token");
    const bool token_in_header =
        header_token != request.end() && same_secret(header_token->value(), token_);
    const bool is_get = request.method() == http::verb::get;
    bool token_in_address = false;
    bool token_in_cookie = false;
    // The address and the cookie count for GET alone, because a page load, an image or an event
    // stream cannot set a header. For other methods both flags stay false, so a POST that carries
    // just the cookie is refused below.
    if (is_get) {
        const auto from_query = query_value(query, "token");
        token_in_address = from_query.has_value() && same_secret(*from_query, token_);
        const auto cookies = request.find(http::field::cookie);
        if (cookies != request.end()) {
            const auto from_cookie = cookie_value(cookies->value(), token_cookie);
            token_in_cookie = from_cookie.has_value() && same_secret(*from_cookie, token_);
        }
    }
    if (!token_in_header && !token_in_address && !token_in_cookie) {
        session->answer(error_response(
            request, http::status::forbidden, "The request carries no valid token."));
        return;
    }

    if (is_get) {
        constexpr std::string_view picture_prefix = "/asset/";
        if (path.starts_with(picture_prefix)) {
            session->answer(picture(request, path.substr(picture_prefix.size())));
            return;
        }
        if (path == "/events") {
            // The session now belongs to the stream: no reply is written and no further request is
            // read from this connection.
            session->stream_events(services_.events);
            return;
        }
        // When the token came in the address, the reply also sets the cookie, so the files the
        // page loads next need no token in their addresses.
        session->answer(asset(request, path, token_in_address));
        return;
    }
    if (request.method() != http::verb::post) {
        session->answer(error_response(
            request, http::status::method_not_allowed, "Only GET and POST are answered."));
        return;
    }
    // Commands and test requests take the token only from the header, never from the cookie a page
    // of this origin carries along.
    if (!token_in_header) {
        session->answer(error_response(
            request, http::status::forbidden, "The request carries no valid token."));
        return;
    }

    constexpr std::string_view ipc = "/ipc/";
    // "/ipc/list" runs the command "list". A bare "/ipc/" has no name and falls through to the
    // routes below.
    if (path.substr(0, ipc.size()) == ipc && path.size() > ipc.size()) {
        command(request, std::string(path.substr(ipc.size())), session);
        return;
    }
    if (path == "/shell") {
        session->answer(shell_question(request));
        return;
    }
    const json body =
        request.body().empty() ? json::object() : json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        session->answer(
            error_response(request, http::status::bad_request, "The body must be a JSON object."));
        return;
    }
    session->answer(test_request(request, path, body));
}

// Passes the command to the dispatcher and returns; the reply comes through the callback, perhaps
// from another thread. The callback holds the session, so the connection stays until then.
void Server::command(const Request& request,
                     std::string name,
                     const std::shared_ptr<Session>& session) {
    auto args = commands::bridge::read_args(request.body());
    if (!args) {
        session->answer(error_response(request, http::status::bad_request, args.failure_text()));
        return;
    }
    // Looked up after the arguments are read, so an unreadable body does not use up the planned
    // failure. When there is one, the command itself is not run.
    if (auto failure = services_.failures.take(name)) {
        session->answer(error_response(request, http::status::unprocessable_entity, *failure));
        return;
    }
    const unsigned version = request.version();
    const auto handled = services_.dispatcher.dispatch(
        name,
        std::move(*args),
        [this, session, version](common::Result<nlohmann::ordered_json> result) {
            // The original request is gone when the callback runs. The response builders read
            // nothing from it but the HTTP version, so an empty request with that version, such as
            // 11 for HTTP/1.1, stands in for it.
            Request shape;
            shape.version(version);
            if (result) {
                session->answer(json_response(shape, *result));
                return;
            }
            // A read refused because another library opened while it ran is no failure: the page
            // asks it again. The window's bridge hands it over as it hands every answer, which the
            // web view logs nowhere; a 4xx status the browser would log as a failed load.
            const std::string failure = result.failure_text();
            session->answer(error_response(shape,
                                           failure == commands::library_changed_text
                                               ? http::status::accepted
                                               : http::status::unprocessable_entity,
                                           failure));
        });
    // The dispatcher knows no such command, so the reply is given here.
    if (handled == commands::Handled::no) {
        session->answer(
            error_response(request, http::status::not_found, commands::not_found_text(name)));
    }
}

// The shell's own questions (the Pictures folder, joined paths), read as the window reads them.
// This host's Pictures folder is $HOME/Pictures.
Response Server::shell_question(const Request& request) const {
    auto read = commands::bridge::read_message(request.body());
    if (!read) {
        return error_response(request, http::status::bad_request, read.failure_text());
    }
    // The message is one of several kinds; the two handled here are answered and any other ends in
    // the 400 at the bottom.
    if (std::holds_alternative<commands::bridge::PicturesFolder>(*read)) {
        const char* home = std::getenv("HOME");
        // An empty HOME is treated as a missing one, so the answer is never a path built on
        // nothing.
        if (home == nullptr || *home == '\0') {
            return error_response(request,
                                  http::status::unprocessable_entity,
                                  "The Pictures folder of this user is not known.");
        }
        return json_response(
            request, nlohmann::ordered_json(commands::bridge::join_paths({home, "Pictures"})));
    }
    if (const auto* join = std::get_if<commands::bridge::JoinPaths>(&*read)) {
        return json_response(request,
                             nlohmann::ordered_json(commands::bridge::join_paths(join->parts)));
    }
    return error_response(
        request, http::status::bad_request, std::string(commands::bridge::not_understood_text));
}

// Lets a test steer the host: queue a path for the next dialog, set the library-opening state, or
// plan a failure for a command. Each branch checks the types of its fields before it changes
// anything, so a bad request leaves the state as it was.
Response Server::test_request(const Request& request, std::string_view path, const json& body) {
    if (path == "/test/pick") {
        const auto found = body.find("path");
        if (found == body.end() || !found->is_string()) {
            return error_response(
                request, http::status::bad_request, "Give the picked path as \"path\".");
        }
        const std::filesystem::path picked(found->get<std::string>());
        // A relative path would depend on the folder this host was started in.
        if (!picked.is_absolute()) {
            return error_response(
                request, http::status::bad_request, "The picked path must be absolute.");
        }
        services_.chooser.push(picked);
        // The count normally includes the path just pushed. It is read under a second lock, so a
        // dialog that takes a path in between lowers it.
        return json_response(request, json{{"queued", services_.chooser.size()}});
    }
    if (path == "/test/opening") {
        const auto found = body.find("opening");
        if (found == body.end() || !found->is_boolean()) {
            return error_response(
                request, http::status::bad_request, "Give \"opening\" as true or false.");
        }
        services_.state.set_library_opening(found->get<bool>());
        return json_response(request, json(nullptr));
    }
    if (path == "/test/fail") {
        const auto command = body.find("command");
        const auto message = body.find("message");
        if (command == body.end() || !command->is_string() || message == body.end() ||
            !message->is_string()) {
            return error_response(
                request, http::status::bad_request, "Give \"command\" and \"message\" as texts.");
        }
        services_.failures.push(command->get<std::string>(), message->get<std::string>());
        return json_response(request, json(nullptr));
    }
    return error_response(request, http::status::not_found, "There is nothing at this address.");
}

Response Server::asset(const Request& request, std::string_view path, bool set_cookie) const {
    // The root address stands for the index page; other paths are looked up as they are, with
    // their leading slash.
    const std::string_view key = path == "/" ? std::string_view("/index.html") : path;
    const auto found = assets::find_asset(key);
    if (!found) {
        Response response(http::status::not_found, request.version());
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "not found";
        return response;
    }
    auto bytes = assets::decompress(*found);
    if (!bytes) {
        return error_response(request, http::status::internal_server_error, bytes.failure_text());
    }
    Response response(http::status::ok, request.version());
    response.set(http::field::content_type, found->content_type);
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-store");
    if (key == "/index.html") {
        // This host answers the bridge and pictures from its own origin.
        response.set("Content-Security-Policy",
                     assets::content_security_policy_with("'self'", "'self'"));
    }
    // HttpOnly keeps the token from the page's scripts, and SameSite=Strict keeps the browser from
    // sending it with requests that start on other sites. Replies for a missing asset return
    // earlier and set no cookie.
    if (set_cookie) {
        response.set(http::field::set_cookie,
                     std::string(token_cookie) + "=" + token_ +
                         "; Path=/; HttpOnly; SameSite=Strict");
    }
    response.body() = std::move(*bytes);
    return response;
}

// Reads the whole picture into memory on the loop's thread, so other connections wait meanwhile.
// What may be opened is decided by the shared asset scope, and a refusal looks the same as a
// missing file.
Response Server::picture(const Request& request, std::string_view encoded) const {
    auto opened = services_.pictures.open(encoded);
    if (!opened) {
        Response response(http::status::not_found, request.version());
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "not found";
        return response;
    }
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        // A read may give less than a full buffer, so the loop goes on until it gives 0. A file of
        // 150,000 bytes typically comes as 65,536, 65,536 and 18,928 bytes, then 0.
        const ssize_t got = ::read(opened->get(), buffer.data(), buffer.size());
        if (got < 0) {
            return error_response(
                request, http::status::internal_server_error, "The picture could not be read.");
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    auto decoded = shell::percent_decode(encoded);
    Response response(http::status::ok, request.version());
    response.set(http::field::content_type,
                 decoded ? std::string(shell::picture_content_type(*decoded))
                         : std::string("application/octet-stream"));
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(bytes);
    return response;
}

} // namespace

// Runs the loop on the calling thread until SIGINT or SIGTERM, then winds down in order: outside
// work, events, commands. It returns 0 after that.
int serve(Services services, const std::string& token) {
    asio::io_context io;
    Server server(io, services, token);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping makes run return without calling the handlers still queued, so open connections do
    // not hold up the end.
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    server.accept();
    // The line tells the starting test the chosen port and the token. The socket is already
    // listening, so a client that connects before the loop runs waits in the backlog.
    std::printf(
        "ready http://127.0.0.1:%u %s\n", static_cast<unsigned>(server.port()), token.c_str());
    // Output to a pipe is buffered, so without the flush a waiting test might not see the line.
    std::fflush(stdout);
    io.run();
    // The hook may be left empty, and is then skipped.
    if (services.ending) {
        services.ending();
    }
    // Commands still running answer into the stopped loop, which drops their replies with it;
    // events pushed from now on go nowhere.
    services.events.close();
    // Called while the loop and the server still exist, because the reply callbacks of commands
    // use both.
    services.dispatcher.finish();
    return 0;
}

} // namespace test_host
