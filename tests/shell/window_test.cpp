// The desktop program in a real X server (Xvfb), driven through its test hook: the window, the
// page, the command bridge, the schemes, navigation, the menu, and the exit step (with a chooser
// open, with a private cluster).

#include "common/child.hpp"
#include "common/files.hpp"
#include "library/registry.hpp"
#include "support/database.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string from_env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The test build of the program (its test hook: requests on its standard input, answers and events
// on its standard output).
class Desktop {
public:
    // `extra`: variables set for this program beyond the ones every run passes on.
    Desktop(const fs::path& scratch,
            const fs::path& support,
            const std::map<std::string, std::string, std::less<>>& extra = {}) {
        common::SpawnOptions options;
        options.program = from_env("TC_DESKTOP_PROGRAM");
        for (const char* name : {"PATH",
                                 "HOME",
                                 "DISPLAY",
                                 "XAUTHORITY",
                                 "DBUS_SESSION_BUS_ADDRESS",
                                 "XDG_RUNTIME_DIR",
                                 "ASAN_OPTIONS",
                                 "UBSAN_OPTIONS",
                                 "LSAN_OPTIONS",
                                 "LANG"}) {
            if (const char* value = std::getenv(name)) {
                options.environment[name] = value;
            }
        }
        options.environment["TREZZOLANE_APP_SUPPORT"] = support.string();
        options.environment["TC_ERROR_LOG_DIR"] = (scratch / "logs").string();
        for (const auto& [name, value] : extra) {
            options.environment[name] = value;
        }
        options.standard_input = common::Stream::pipe;
        options.standard_output = common::Stream::pipe;
        options.standard_error = common::Stream::inherit;
        auto child = common::Child::spawn(options);
        if (!child) {
            ADD_FAILURE() << child.failure_text();
            return;
        }
        child_.emplace(std::move(*child));
        input_ = child_->take_stdin();
        output_ = child_->take_stdout();
    }

    // The next line of the program, or none when it does not come in time.
    std::optional<json> line(std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parse(text, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd wanted{.fd = output_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The next event of this name, or none when it does not come in time.
    std::optional<json> event(const std::string& name) {
        while (!events_.empty()) {
            json next = std::move(events_.front());
            events_.pop_front();
            if (next.value("event", "") == name) {
                return next;
            }
        }
        while (auto next = line()) {
            if (next->is_object() && next->value("event", "") == name) {
                return next;
            }
        }
        return std::nullopt;
    }

    bool wait_loaded() {
        const auto loaded = event("loaded");
        return loaded && loaded->value("uri", "") == "trezzolane://localhost/index.html";
    }

    // Sends one request and gives its answer ({"value": ...} or {"error": ...}).
    json ask(json request) {
        const int id = ++next_id_;
        request["id"] = id;
        const std::string text = request.dump() + "\n";
        if (::write(input_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return json{{"error", "the program's input is closed"}};
        }
        while (auto next = line()) {
            if (next->is_object() && next->value("id", 0) == id) {
                return *next;
            }
            if (next->is_object() && next->contains("event")) {
                events_.push_back(std::move(*next));
            }
        }
        return json{{"error", "no answer"}};
    }

    // Runs an async function body in the page and gives its value.
    json js(const std::string& body) {
        json answer = ask(json{{"js", body}});
        EXPECT_FALSE(answer.contains("error")) << body << " -> " << answer.dump();
        return answer.value("value", json(nullptr));
    }

    // A command through the page's own bridge, as the page sends it: {"value": ...} or {"error":
    // ...}.
    json command(const std::string& name, const json& args = json::object()) {
        const json message = {{"command", name}, {"args", args}};
        const json reply = js("return await window.webkit.messageHandlers.tc.postMessage(" +
                              json(message.dump()).dump() + ");");
        return reply.is_string() ? json::parse(reply.get<std::string>(), nullptr, false) : reply;
    }

    // Waits while the start-up reopens the current library; gives library_opening's last answer.
    json wait_while_opening() {
        json opening = command("library_opening");
        for (int i = 0; i < 600 && opening == json({{"value", true}}); ++i) {
            std::this_thread::sleep_for(100ms);
            opening = command("library_opening");
        }
        return opening;
    }

    // Sends SIGTERM and gives the exit status, or none when the program does not end in time.
    std::optional<common::Exit> terminate(std::chrono::seconds limit = 60s) {
        if (!child_) {
            return std::nullopt;
        }
        EXPECT_TRUE(child_->send_signal(SIGTERM));
        return exited(limit);
    }

    // The exit status once the program has ended, or none when it does not end in time.
    std::optional<common::Exit> exited(std::chrono::seconds limit = 60s) {
        if (!child_) {
            return std::nullopt;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto exit = child_->try_wait();
            if (exit && *exit) {
                return **exit;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    [[nodiscard]] bool started() const { return child_.has_value(); }

private:
    std::optional<common::Child> child_;
    common::UniqueFd input_;
    common::UniqueFd output_;
    std::string buffer_;
    std::deque<json> events_; // events read while waiting for an answer
    int next_id_ = 0;
};

// A TCP listener on 127.0.0.1 that counts the connections it was offered.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
    }

    ~Listener() { ::close(fd_); }

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] int port() const { return port_; }

    int accepted() {
        int count = 0;
        for (int fd = ::accept(fd_, nullptr, nullptr); fd >= 0;
             fd = ::accept(fd_, nullptr, nullptr)) {
            ::close(fd);
            ++count;
        }
        return count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The screen's pixel as ImageMagick writes it, e.g. "srgb(0,0,0)".
std::string pixel(const fs::path& shot, int x, int y) {
    common::SpawnOptions options;
    options.program = "/usr/bin/convert";
    options.arguments = {shot.string(),
                         "-format",
                         "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                         "info:"};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    auto ran = common::run(options, "", 60s);
    return ran ? ran->standard_output : ran.failure_text();
}

bool screenshot(const fs::path& target) {
    common::SpawnOptions options;
    options.program = "/usr/bin/import";
    options.arguments = {"-window", "root", target.string()};
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", from_env("DISPLAY")}};
    if (const char* xauthority = std::getenv("XAUTHORITY")) {
        options.environment["XAUTHORITY"] = xauthority;
    }
    auto ran = common::run(options, "", 60s);
    return ran && ran->exit.success();
}

bool black(const std::string& colour) {
    return colour == "srgb(0,0,0)" || colour == "black" || colour == "rgb(0,0,0)";
}

// Where a failing run leaves its screenshots for a person to look at.
fs::path shots_folder() {
    // A folder of this user's own: a shot left in the shared temporary folder by another user
    // cannot be replaced.
    const fs::path folder =
        from_env("TC_SHOTS_DIR").empty()
            ? fs::temp_directory_path() / ("tc-shots-" + std::to_string(::getuid()))
            : fs::path(from_env("TC_SHOTS_DIR"));
    std::error_code error;
    fs::create_directories(folder, error);
    return folder;
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(from_env("DISPLAY").empty()) << "run through with_desktop.sh";
        ASSERT_FALSE(from_env("TC_DESKTOP_PROGRAM").empty());
    }

    support::TempFolder scratch_;
};

TEST_F(WindowTest, ShowsThePageAtItsSizeAndKeepsItsMinimum) {
    Desktop desktop(scratch_.path(), scratch_.path() / "support");
    ASSERT_TRUE(desktop.started());
    ASSERT_TRUE(desktop.wait_loaded());

    const json size = desktop.ask(json{{"size", true}});
    EXPECT_EQ(size["value"]["window"], json({1360, 860})) << size.dump();
    // Let the page draw, then look at the screen: the window covers 1360 x 860 from the top left.
    EXPECT_EQ(desktop.js("return document.title;"), "Trezzolane Collection");
    // The page the browser tests see: the sidebar's nine screens and the libraries button, the
    // Review & add bar, and the Library screen offering to open a library.
    const json drawn = desktop.js(
        "for (let i = 0; i < 100 && !document.body.innerText.includes('Open a library to begin'); "
        "++i) { await new Promise((resolve) => setTimeout(resolve, 100)); }"
        "return [document.querySelectorAll('nav.sidebar .nav-button').length,"
        " document.body.innerText.includes('Open a library to begin'),"
        " document.querySelector('.review-bar')?.innerText ?? ''];");
    ASSERT_TRUE(drawn.is_array() && drawn.size() == 3) << drawn.dump();
    EXPECT_EQ(drawn[0], 10);
    EXPECT_EQ(drawn[1], true);
    EXPECT_NE(drawn[2].get<std::string>().find(
                  "No pending changes. The collection matches your workspace."),
              std::string::npos)
        << drawn.dump();
    std::this_thread::sleep_for(1500ms);
    const fs::path shot = shots_folder() / "tc-window-full.png";
    ASSERT_TRUE(screenshot(shot));
    EXPECT_FALSE(black(pixel(shot, 1350, 850))) << pixel(shot, 1350, 850);
    EXPECT_TRUE(black(pixel(shot, 1370, 870))) << pixel(shot, 1370, 870);

    // Asked to shrink below its minimum, the window stops at 900 x 600.
    desktop.ask(json{{"resize", {500, 400}}});
    std::this_thread::sleep_for(1500ms);
    const json shrunk = desktop.ask(json{{"size", true}});
    EXPECT_EQ(shrunk["value"]["window"], json({900, 600})) << shrunk.dump();
    const fs::path small = shots_folder() / "tc-window-min.png";
    ASSERT_TRUE(screenshot(small));
    EXPECT_FALSE(black(pixel(small, 890, 590))) << pixel(small, 890, 590);
    EXPECT_TRUE(black(pixel(small, 910, 610))) << pixel(small, 910, 610);

    const auto exit = desktop.terminate();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success()) << exit->text();
}

TEST_F(WindowTest, AnswersThePageAndRefusesEverythingElse) {
    Desktop desktop(scratch_.path(), scratch_.path() / "support");
    ASSERT_TRUE(desktop.started());
    ASSERT_TRUE(desktop.wait_loaded());

    // The bridge: a main-thread command, a task, an unknown name, a bad message.
    EXPECT_EQ(desktop.command("library_opening"), json({{"value", false}}));
    const json config = desktop.command("app_config");
    EXPECT_EQ(config["value"]["connected"], false) << config.dump();
    EXPECT_EQ(config["value"]["connectError"], "No library is open. Open or create one first.");
    EXPECT_EQ(desktop.command("no_such_command"),
              json({{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(desktop.js("return await window.webkit.messageHandlers.tc.postMessage('[1]');"),
              json({{"error", "the program did not understand the message"}}).dump());

    // The asset table: its keys are served, nothing else is (the policy allows no fetch, so
    // elements ask).
    const std::string load =
        "return await new Promise(done => { const e = kind === 'img' ? new Image()"
        " : Object.assign(document.createElement('link'), {rel: 'stylesheet'});"
        " e.onload = () => done(true); e.onerror = () => done(false);"
        " if (kind === 'img') e.src = key; else { e.href = key; document.head.append(e); } });";
    const std::string css =
        desktop.js("return document.querySelector('link[rel=stylesheet]').getAttribute('href');");
    const std::vector<std::tuple<std::string, std::string, bool>> keys = {
        {"img", "/trezzolane-icon.png", true},
        {"link", css, true},
        {"img", "/nope.png", false},
        {"img", "/assets/trezzolane-icon.png", false},
        {"img", "/trezzolane-icon.png/x", false},
        {"link", "/assets/index.css", false},
        {"link", "/index.css", false},
    };
    for (const auto& [kind, key, served] : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(desktop.js("const kind = " + json(kind).dump() +
                             "; const key = " + json(key).dump() + ";" + load),
                  served);
    }
    const json sources =
        desktop.js("return [...document.querySelectorAll('script[src],link[href]')].map(e => e.src "
                   "|| e.href);");
    ASSERT_TRUE(sources.is_array());
    for (const json& source : sources) {
        EXPECT_TRUE(source.get<std::string>().starts_with("trezzolane://localhost/")) << source;
    }

    // The policy came with the document: a picture from another origin is blocked before any
    // request.
    Listener outside;
    const std::string address = "http://127.0.0.1:" + std::to_string(outside.port()) + "/";
    const json blocked =
        desktop.js("let violated = false; document.addEventListener('securitypolicyviolation', () "
                   "=> { violated = true; });"
                   "const loaded = await new Promise(done => { const i = new Image(); i.onload = "
                   "() => done(true);"
                   " i.onerror = () => done(false); i.src = '" +
                   address +
                   "picture.png'; });"
                   "await new Promise(done => setTimeout(done, 300)); return [loaded, violated];");
    EXPECT_EQ(blocked, json({false, true}));

    // Navigation away from the program's scheme is refused, in the page and through the address
    // bar.
    desktop.js("window.location.href = '" + address + "'; return null;");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desktop.js("return window.location.href;"), "trezzolane://localhost/index.html");
    desktop.js("window.open('" + address + "'); return null;");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(outside.accepted(), 0);
    EXPECT_EQ(desktop.command("library_opening"), json({{"value", false}}));

    // The menu pushes its events to the page.
    desktop.js("window.__seen = []; const before = window.__tc_emit;"
               "window.__tc_emit = (name, payload) => { window.__seen.push([name, payload]); if "
               "(before) before(name, payload); };"
               "return null;");
    for (const char* item : {"zoom-in", "zoom-out", "zoom-actual", "contact-support"}) {
        const json answer = desktop.ask(json{{"menu", item}});
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(desktop.js("return window.__seen;"),
              json::array({json::array({"view-zoom", "in"}),
                           json::array({"view-zoom", "out"}),
                           json::array({"view-zoom", "actual"}),
                           json::array({"contact-support", ""})}));

    const auto exit = desktop.terminate();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success()) << exit->text();
}

// A command waiting on an open file chooser when the program is told to end (the chooser is modal,
// so the window cannot be closed meanwhile; a signal is how it ends) is answered "cancelled", and
// the program ends instead of waiting for the chooser forever.
TEST_F(WindowTest, EndingWithAChooserOpenAnswersItCancelled) {
    Desktop desktop(scratch_.path(), scratch_.path() / "support");
    ASSERT_TRUE(desktop.started());
    ASSERT_TRUE(desktop.wait_loaded());
    desktop.js(
        "window.__picked = window.webkit.messageHandlers.tc.postMessage("
        "JSON.stringify({command: 'folder_pick', args: {prompt: 'Pick a folder'}})); return null;");
    const auto shown = desktop.event("chooser-shown");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["title"], "Pick a folder");

    const auto exit = desktop.terminate();
    ASSERT_TRUE(exit) << "the program did not end";
    EXPECT_TRUE(exit->success()) << exit->text();
    const auto answered = desktop.event("chooser-answered");
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["path"], nullptr);
}

// A folder added as a library whose library.json is a named pipe or a link to /dev/zero: the
// command is answered with a sentence at once, the library and settings commands answer after it,
// and SIGTERM ends the program.
TEST_F(WindowTest, APlantedLibraryFileHoldsNoCommandAndTheProgramEndsOnSigterm) {
    Desktop desktop(scratch_.path(), scratch_.path() / "support");
    ASSERT_TRUE(desktop.started());
    ASSERT_TRUE(desktop.wait_loaded());
    for (const support::Planted kind :
         {support::Planted::named_pipe, support::Planted::link_to_dev_zero}) {
        SCOPED_TRACE(support::name_of(kind));
        const fs::path folder =
            scratch_.path() / ("planted-" + std::to_string(static_cast<int>(kind)));
        fs::create_directories(folder);
        support::plant(kind, folder / "library.json");
        const json added = desktop.command("library_add_existing", {{"folder", folder.string()}});
        EXPECT_EQ(added, json({{"error", support::refusal_of(kind, folder / "library.json", "")}}));
        EXPECT_TRUE(desktop.command("library_list").contains("value"));
        EXPECT_TRUE(desktop.command("settings_get").contains("value"));
    }
    const auto exit = desktop.terminate();
    ASSERT_TRUE(exit) << "the program did not end";
    EXPECT_TRUE(exit->success()) << exit->text();
}

// One value read from a database on the beside server, as text; the failure's text when it cannot
// be read.
std::string scalar(const std::string& database, const std::string& sql) {
    auto params = support::beside_params(database);
    if (!params) {
        return params.failure_text();
    }
    auto connection = door::pg::Connection::connect(*params);
    if (!connection) {
        return connection.error().text();
    }
    auto rows = connection->exec(sql);
    if (!rows) {
        return rows.error().text();
    }
    return rows->row_count() == 1 ? std::string(rows->text(0, 0))
                                  : "rows: " + std::to_string(rows->row_count());
}

// Statements on a database of the beside server.
void run_sql(const std::string& database, const std::string& sql) {
    auto params = support::beside_params(database);
    ASSERT_TRUE(params) << params.failure_text();
    auto connection = door::pg::Connection::connect(*params);
    ASSERT_TRUE(connection) << connection.error().text();
    auto ran = connection->exec_script(sql);
    ASSERT_TRUE(ran) << ran.error().text();
}

// The test build of the program reaches the beside server as the tests' role.
std::map<std::string, std::string, std::less<>> beside_role() {
    return {{"TC_TEST_PG_USER", from_env("TC_TEST_PG_USER")},
            {"TC_TEST_PG_PASSWORD", from_env("TC_TEST_PG_PASSWORD")}};
}

// A database of the beside server dropped when the test ends, however it ends.
struct DroppedAtEnd {
    std::string database;

    DroppedAtEnd() = default;
    DroppedAtEnd(const DroppedAtEnd&) = delete;
    DroppedAtEnd& operator=(const DroppedAtEnd&) = delete;

    ~DroppedAtEnd() {
        if (!database.empty()) {
            run_sql("postgres", "DROP DATABASE " + database + " WITH (FORCE)");
        }
    }
};

// The program told to end while a bring-in runs and a chooser is open: it ends within seconds, the
// run is left "paused" at a batch boundary, and the next start resumes it to the end.
TEST_F(WindowTest, EndingWithABringInRunningPausesItForTheNextStart) {
    const auto server = beside_role();
    ASSERT_FALSE(server.at("TC_TEST_PG_USER").empty())
        << "database tests need the TC_TEST_PG_* settings";
    const fs::path support = scratch_.path() / "support";
    library::registry::Settings settings;
    settings.database.mode = "beside";
    ASSERT_TRUE(library::registry::save_settings(support, settings));

    // The museum: 40 000 rows, 20 batches.
    auto museum = support::FreshDatabase::create_beside();
    ASSERT_TRUE(museum) << museum.failure_text();
    run_sql(museum->name(),
            "CREATE TABLE objects (id int PRIMARY KEY, title text NOT NULL);"
            "INSERT INTO objects SELECT g, 'Object ' || g FROM generate_series(1, 40000) g;");
    const fs::path mapping = support / "mappings" / "museum-objects" / "mapping.json";
    fs::create_directories(mapping.parent_path());
    std::ofstream(mapping) << json({{"format", "trezzolane.mapping/1"},
                                    {"id", "museum-objects"},
                                    {"source", "objects"},
                                    {"name", "Museum"},
                                    {"reader", {{"kind", "postgres"}, {"table", "objects"}}},
                                    {"identifier", {{"from", "id"}}},
                                    {"fields", {{"title", {{"from", "title"}}}}}})
                                  .dump();

    // The library's database is the test's to drop, whatever happens.
    DroppedAtEnd dropped;

    std::string& library = dropped.database;
    std::string run_id;
    {
        Desktop desktop(scratch_.path(), support, server);
        ASSERT_TRUE(desktop.started());
        ASSERT_TRUE(desktop.wait_loaded());
        const json created = desktop.command(
            "library_create",
            {{"name", "Exit Test"}, {"folder", (scratch_.path() / "lib").string()}});
        ASSERT_TRUE(created.contains("value")) << created.dump();
        library = created["value"].value("database", "");
        ASSERT_FALSE(library.empty()) << created.dump();
        // Each batch takes at least half a second, so the run is still reading when the signal
        // comes.
        run_sql(library,
                "CREATE FUNCTION slow_batch() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN PERFORM pg_sleep(0.5); RETURN NULL; END $$;"
                "CREATE TRIGGER slow_batch AFTER INSERT ON source_records "
                "FOR EACH STATEMENT EXECUTE FUNCTION slow_batch();");

        const json started = desktop.command(
            "import_start", {{"mappingId", "museum-objects"}, {"location", museum->name()}});
        ASSERT_TRUE(started.contains("value")) << started.dump();
        run_id = started["value"].get<std::string>();
        const std::string rows_read =
            "SELECT rows_read FROM import_runs WHERE id = '" + run_id + "'";
        for (int i = 0; i < 300 && scalar(library, rows_read) == "0"; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        // Still reading when the signal comes: some whole batches in, not all.
        const int read_so_far = std::stoi(scalar(library, rows_read));
        ASSERT_GT(read_so_far, 0);
        ASSERT_LT(read_so_far, 40000);
        ASSERT_EQ(read_so_far % 2000, 0);

        desktop.js("window.__picked = window.webkit.messageHandlers.tc.postMessage("
                   "JSON.stringify({command: 'folder_pick', args: {prompt: 'Pick a folder'}})); "
                   "return null;");
        ASSERT_TRUE(desktop.event("chooser-shown"));

        const auto exit = desktop.terminate(15s);
        ASSERT_TRUE(exit) << "the program did not end";
        EXPECT_TRUE(exit->success()) << exit->text();
        const auto answered = desktop.event("chooser-answered");
        ASSERT_TRUE(answered);
        EXPECT_EQ((*answered)["path"], nullptr);
    }
    // Paused at a batch boundary, with a cursor to go on from: the rows counted are the rows
    // staged.
    const std::string run = "'" + run_id + "'";
    const std::string staged =
        "SELECT count(*) FROM trezzolane_workspace.staged_set_rows s JOIN import_runs r ON "
        "r.set_id = s.set_id WHERE s.op = 'add_work' AND r.id = " +
        run;
    const std::string kept = scalar(library, staged);
    EXPECT_EQ(
        scalar(library,
               "SELECT state || ' ' || rows_read || ' ' || (cursor IS NOT NULL) FROM import_runs "
               "WHERE id = " +
                   run),
        "paused " + kept + " true");
    EXPECT_NE(kept, "40000");
    run_sql(library, "DROP TRIGGER slow_batch ON source_records");

    {
        Desktop desktop(scratch_.path(), support, server);
        ASSERT_TRUE(desktop.started());
        ASSERT_TRUE(desktop.wait_loaded());
        ASSERT_EQ(desktop.wait_while_opening(), json({{"value", false}}));
        ASSERT_EQ(desktop.command("app_config")["value"]["connected"], true);
        const json resumed = desktop.command("import_resume", {{"runId", run_id}});
        ASSERT_TRUE(resumed.contains("value")) << resumed.dump();
        std::string state = "reading";
        for (int i = 0; i < 600 && state == "reading"; ++i) {
            std::this_thread::sleep_for(100ms);
            state = scalar(library, "SELECT state FROM import_runs WHERE id = " + run);
        }
        EXPECT_EQ(state, "ready");
        EXPECT_EQ(scalar(library,
                         "SELECT rows_read || ' ' || rows_in || ' ' || rows_held FROM import_runs "
                         "WHERE id = " +
                             run),
                  "40000 40000 0");
        EXPECT_EQ(scalar(library, staged), "40000");
        const auto exit = desktop.terminate();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->success()) << exit->text();
    }
}

// The postmaster's process id of a packed library's cluster, while it runs.
std::optional<pid_t> postmaster_pid(const fs::path& library_folder) {
    std::ifstream file(library_folder / "postgres" / "postmaster.pid");
    long pid = 0;
    if (!(file >> pid) || pid <= 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// Every process whose command line names the folder.
std::vector<std::string> processes_naming(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process may end while its line is read; it then names nothing.
        const std::string line =
            common::read_file(entry.path() / "cmdline", std::uint64_t{1} << 16U).value_or("");
        if (line.find(folder.string()) != std::string::npos) {
            found.push_back(entry.path().filename().string() + ": " + line);
        }
    }
    return found;
}

// A 1 x 1 PNG.
constexpr unsigned char tiny_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void write_png(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tiny_png), sizeof tiny_png);
}

std::string shows_picture(const fs::path& path) {
    return "return await new Promise(done => { const i = new Image(); i.onload = () => done(true);"
           " i.onerror = () => done(false); i.src = 'asset://localhost/' + encodeURIComponent(" +
           json(path.string()).dump() + "); });";
}

// The adopted library's workspace "default" answers, and its history checks let changes through.
void expect_workspace_open(Desktop& desktop) {
    const json status = desktop.command("workspace_status");
    EXPECT_EQ(status["value"]["id"], "default") << status.dump();
    EXPECT_EQ(status["value"]["pending"], 0) << status.dump();
    EXPECT_EQ(desktop.command("discard_all_staged"), json({{"value", nullptr}}));
}

TEST_F(WindowTest, PackedLibraryStopsWithTheProgramAndReopensAtStart) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "PostgreSQL refuses to run as root; the CI runs this as its own user";
    }
    const fs::path support = scratch_.path() / "support";
    library::registry::Settings settings;
    settings.database.mode = "packed";
    ASSERT_TRUE(library::registry::save_settings(support, settings));
    const fs::path folder = scratch_.path() / "lib";

    {
        Desktop desktop(scratch_.path(), support);
        ASSERT_TRUE(desktop.started());
        ASSERT_TRUE(desktop.wait_loaded());
        const json created = desktop.command("library_create",
                                             {{"name", "Shell Test"}, {"folder", folder.string()}});
        ASSERT_TRUE(created.contains("value")) << created.dump();
        EXPECT_EQ(desktop.command("app_config")["value"]["connected"], true);
        expect_workspace_open(desktop);

        // Pictures: inside the library's thumbnails folder served, outside it not, nor through
        // "..".
        write_png(folder / "thumbs" / "inside.png");
        write_png(scratch_.path() / "outside.png");
        EXPECT_EQ(desktop.js(shows_picture(folder / "thumbs" / "inside.png")), true);
        EXPECT_EQ(desktop.js(shows_picture(scratch_.path() / "outside.png")), false);
        EXPECT_EQ(desktop.js(shows_picture(folder / "thumbs" / ".." / ".." / "outside.png")),
                  false);
        fs::create_symlink(scratch_.path() / "outside.png", folder / "thumbs" / "link.png");
        EXPECT_EQ(desktop.js(shows_picture(folder / "thumbs" / "link.png")), false);

        const auto pid = postmaster_pid(folder);
        ASSERT_TRUE(pid);
        const auto exit = desktop.terminate();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->success()) << exit->text();
        EXPECT_FALSE(fs::exists(folder / "postgres" / "postmaster.pid"));
        EXPECT_NE(::kill(*pid, 0), 0);
        EXPECT_EQ(processes_naming(folder), std::vector<std::string>());
    }
    {
        Desktop desktop(scratch_.path(), support);
        ASSERT_TRUE(desktop.started());
        ASSERT_TRUE(desktop.wait_loaded());
        const json opening = desktop.wait_while_opening();
        EXPECT_EQ(opening, json({{"value", false}}));
        const json config = desktop.command("app_config");
        EXPECT_EQ(config["value"]["connected"], true) << config.dump();
        EXPECT_EQ(config["value"]["connectError"], nullptr);
        EXPECT_EQ(desktop.js(shows_picture(folder / "thumbs" / "inside.png")), true);
        expect_workspace_open(desktop);

        const auto exit = desktop.terminate();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->success()) << exit->text();
        EXPECT_FALSE(fs::exists(folder / "postgres" / "postmaster.pid"));
        EXPECT_EQ(processes_naming(folder), std::vector<std::string>());
    }
}

// The window's picture scheme follows the settings: the folders a settings patch names are served
// from the moment it is answered, and the folders it leaves out no longer, without the library
// being opened again.
TEST_F(WindowTest, ThePicturesServedFollowTheSettings) {
    const auto server = beside_role();
    ASSERT_FALSE(server.at("TC_TEST_PG_USER").empty())
        << "database tests need the TC_TEST_PG_* settings";
    const fs::path support = scratch_.path() / "support";
    const fs::path elsewhere = scratch_.path() / "thumbs elsewhere";
    const fs::path pictures = scratch_.path() / "pictures";
    fs::create_directories(elsewhere);
    fs::create_directories(pictures);
    library::registry::Settings settings;
    settings.database.mode = "beside";
    settings.pictures.thumbs = elsewhere.string();
    settings.pictures.roots = {pictures.string()};
    ASSERT_TRUE(library::registry::save_settings(support, settings));

    DroppedAtEnd dropped;

    Desktop desktop(scratch_.path(), support, server);
    ASSERT_TRUE(desktop.started());
    ASSERT_TRUE(desktop.wait_loaded());
    const fs::path folder = scratch_.path() / "lib";
    const json created =
        desktop.command("library_create", {{"name", "Scope Test"}, {"folder", folder.string()}});
    ASSERT_TRUE(created.contains("value")) << created.dump();
    dropped.database = created["value"].value("database", "");
    // Each look takes a picture never asked for before, so no answer comes from the view's cache.
    int looks = 0;
    const auto shows = [&](const fs::path& in) {
        const fs::path file = in / ("p" + std::to_string(++looks) + ".png");
        write_png(file);
        return desktop.js(shows_picture(file)) == true;
    };
    EXPECT_TRUE(shows(elsewhere));
    EXPECT_TRUE(shows(pictures));
    EXPECT_FALSE(shows(folder / "thumbs"));

    const json patched = desktop.command(
        "settings_set",
        {{"patch", {{"pictures", {{"roots", json::array()}, {"thumbs", nullptr}}}}}});
    ASSERT_TRUE(patched.contains("value")) << patched.dump();
    EXPECT_TRUE(shows(folder / "thumbs"));
    EXPECT_FALSE(shows(elsewhere));
    EXPECT_FALSE(shows(pictures));

    const auto exit = desktop.terminate();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success()) << exit->text();
}

} // namespace
