/*
 * Tests how the library settings pick a database mode on a fresh installation, how a damaged
 * settings file is treated, and which patches are accepted. The fresh-install tests pair a
 * temporary folder with a port that either has a live Listener or was just closed, so the test
 * controls what the server probe finds. The patch tests start from Saved, which already has
 * settings on disk, and compare failure sentences and file contents exactly. Each test makes its
 * own temporary folder; the settings.json and library registry in it carry state from one call to
 * the next.
 */
#include "file_helpers.hpp"
#include "library/picked.hpp"
#include "library/registry.hpp"
#include "library/settings.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using library::registry::Settings;
using library::settings::Site;
using library_test::read_text;
using library_test::write_text;
using nlohmann::json;

// A TCP listener on a loopback address and a port of the system's choosing, closed when dropped.
class Listener {
public:
    // Opens, binds and listens in one go. Connections complete in the kernel's queue, so a client
    // can connect although nothing here calls accept. On failure the object still exists, with
    // listening() false.
    explicit Listener(int family)
        : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroed storage leaves the port at 0, which asks the system to pick a free one. The type
        // is large enough for both address families.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        // The chain stops at the first failure. getsockname comes last because the port is unknown
        // until bind has chosen it; it overwrites storage with the real address, from which port_
        // is read below.
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
                     ::listen(fd_, 4) == 0 &&
                     ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
        // Only IPv4 is required. A failed IPv6 listener is no test failure; the caller asks about
        // it through listening().
        if (family == AF_INET) {
            EXPECT_TRUE(listening_) << "no listener on 127.0.0.1";
        }
        // The port arrives in network byte order. If bind failed, storage still holds zero and
        // port_ becomes 0.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }

    ~Listener() {
        // socket returns -1 on failure, and then there is nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // The object owns its descriptor. A copy would close the same number twice, perhaps after the
    // system had given it to another file.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // False only where the machine has no IPv6 loopback address.
    [[nodiscard]] bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
    std::uint16_t port_ = 0;
};

// A port nothing listens on: one the system just handed out and that was closed again.
std::uint16_t closed_port() {
    const Listener listener(AF_INET);
    // The port is copied out before the listener's destructor closes the socket.
    return listener.port();
}

// Registers one library in the support folder, which is enough for the installation to stop
// counting as fresh. ASSERT_TRUE needs a void function and returns from this helper only, not from
// the calling test.
void register_one_library(const fs::path& support) {
    library::registry::Registry registry;
    registry.current = "a";
    registry.libraries.push_back({.id = "a",
                                  .name = "A",
                                  .label = "test",
                                  .database = "trezzolane_a",
                                  .folder = "/libraries/a",
                                  .sends = {}});
    ASSERT_TRUE(library::registry::save_registry(support, registry));
}

TEST(FreshInstall, TheProbeChoosesBesideOnlyForAServerOnIpv4Loopback) {
    support::TempFolder temp;
    // The listener has to outlive the probes of its port, since its destructor closes the socket.
    const Listener ipv4(AF_INET);
    EXPECT_TRUE(library::settings::server_found(ipv4.port()));
    // The whole database object is compared, so a packed_bin member, even a null one, would fail
    // here.
    EXPECT_EQ(library::settings::settings_get({temp.path(), ipv4.port()})["database"],
              json::parse(R"({"mode": "beside"})"));

    const std::uint16_t nothing = closed_port();
    EXPECT_FALSE(library::settings::server_found(nothing));
    EXPECT_EQ(library::settings::current({temp.path(), nothing})->database.mode, "packed");

    const Listener ipv6(AF_INET6);
    if (ipv6.listening()) {
        // A server on the IPv6 loopback alone does not count as found, so the mode falls to packed
        // just as it does for a closed port.
        EXPECT_FALSE(library::settings::server_found(ipv6.port()));
        EXPECT_EQ(library::settings::current({temp.path(), ipv6.port()})->database.mode, "packed");
    }
    // None of the reads above may store the probe's answer. A stored mode would outlast the server
    // that caused it.
    EXPECT_FALSE(fs::exists(temp.path() / "settings.json"));
}

TEST(FreshInstall, UpdateWritesKeepTheChoiceOpenUntilAPatchSettlesIt) {
    support::TempFolder temp;
    const Listener server(AF_INET);
    // Both sites share one folder and differ only in the port, so they read the same settings.json
    // while their probes give opposite answers.
    const Site with_server{temp.path(), server.port()};
    const Site without_server{temp.path(), closed_port()};
    ASSERT_TRUE(library::settings::fresh_install(with_server));

    // An update write has to create settings.json before a database mode has been chosen. The
    // database_undecided flag records this, so the file's presence alone does not end the fresh
    // state.
    auto written =
        library::settings::change_updates(with_server, library::settings::UpdateChoice{false});
    ASSERT_TRUE(written) << written.failure_text();
    EXPECT_TRUE(written->database_undecided);
    EXPECT_FALSE(written->check);
    EXPECT_TRUE(written->told);
    EXPECT_TRUE(library::registry::load_settings(temp.path())->updates.database_undecided);

    // Still fresh: every read probes anew, over the file's other settings.
    EXPECT_TRUE(library::settings::fresh_install(without_server));
    EXPECT_EQ(library::settings::current(without_server)->database.mode, "packed");
    EXPECT_EQ(library::settings::current(with_server)->database.mode, "beside");
    // The probe replaces only the database mode. The value of check comes from the file, where the
    // write above put false.
    EXPECT_FALSE(library::settings::current(with_server)->updates.check);

    // The start of a read stores its time and reader; the end supplies only the latest version.
    // The second write must keep what the first stored, so last_read stays 1700000000 and read_by
    // stays abc123.
    auto started = library::settings::change_updates(
        with_server, library::settings::UpdateReadStarted{.at = 1700000000, .read_by = "abc123"});
    ASSERT_TRUE(started);
    auto finished = library::settings::change_updates(
        with_server, library::settings::UpdateReadFinished{.latest = "2.0"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->last_read, 1700000000);
    EXPECT_EQ(finished->read_by, "abc123");
    EXPECT_EQ(finished->latest, "2.0");
    EXPECT_TRUE(finished->database_undecided);

    // The empty patch settles the installation with the mode of its own probe.
    auto settled = library::settings::settings_set(without_server, nullptr, json::object());
    ASSERT_TRUE(settled) << settled.failure_text();
    EXPECT_EQ((*settled)["database"]["mode"], "packed");
    EXPECT_EQ((*settled)["updates"]["database_undecided"], false);
    EXPECT_FALSE(library::settings::fresh_install(with_server));
    // The stored mode now wins over the probe: the listener is still running and gave beside
    // earlier, yet packed is read.
    EXPECT_EQ(library::settings::current(with_server)->database.mode, "packed");

    // Later update writes no longer reopen the choice.
    EXPECT_FALSE(
        library::settings::change_updates(with_server, library::settings::UpdateChoice{true})
            ->database_undecided);
}

// Settling writes the probed mode and clears the undecided state, and from then on the
// installation is not fresh. The second half shows that a registered library has the same effect
// without any settings file.
TEST(FreshInstall, CreatingTheFirstLibrarySettlesOnce) {
    support::TempFolder temp;
    const Site site{temp.path(), closed_port()};
    ASSERT_TRUE(library::settings::settle_fresh_install(site));
    auto written = library::registry::load_settings(temp.path());
    ASSERT_TRUE(written) << written.failure_text();
    EXPECT_EQ(written->database.mode, "packed");
    EXPECT_FALSE(written->updates.database_undecided);
    EXPECT_FALSE(library::settings::fresh_install(site));

    // Once settled, a server appearing changes nothing and settling writes nothing.
    const Listener server(AF_INET);
    // With the file gone, the registered library is the only thing that tells this folder from a
    // new one.
    fs::remove(temp.path() / "settings.json");
    register_one_library(temp.path());
    const Site later{temp.path(), server.port()};
    EXPECT_FALSE(library::settings::fresh_install(later));
    ASSERT_TRUE(library::settings::settle_fresh_install(later));
    // Settling reported success because there was nothing to settle, so the deleted file must not
    // come back.
    EXPECT_FALSE(fs::exists(temp.path() / "settings.json"));
    EXPECT_EQ(library::settings::current(later)->database.mode, "beside");
}

TEST(FreshInstall, AnUndecidedFileWithARegisteredLibraryCountsAsWritten) {
    support::TempFolder temp;
    Settings undecided;
    undecided.database.mode = "packed";
    // On its own this flag would keep the choice open, and the listener below would turn it to
    // beside. The registered library overrides the flag, so the file's packed is used.
    undecided.updates.database_undecided = true;
    ASSERT_TRUE(library::registry::save_settings(temp.path(), undecided));
    register_one_library(temp.path());
    const Listener server(AF_INET);
    EXPECT_EQ(library::settings::current({temp.path(), server.port()})->database.mode, "packed");
}

TEST(SettingsFileDamaged, ReadsGiveTheDefaultsOrTheSentenceAndNothingIsOverwritten) {
    support::TempFolder temp;
    const fs::path path = temp.path() / "settings.json";
    // The text ends after the colon and the space, 11 characters in, which is why the expected
    // sentence names column 11.
    write_text(path, "{\"format\": ");
    const Site site{temp.path(), closed_port()};
    const std::string sentence =
        path.string() +
        " is not valid for its format: EOF while parsing a value at line 1 column 11";

    // A damaged file is not a missing one: the installation is not fresh, so no probe decides the
    // mode. settings_get falls back on the defaults, while the other reads and the writes hand
    // back the parser's sentence with the path in front.
    EXPECT_FALSE(library::settings::fresh_install(site));
    EXPECT_EQ(library::settings::settings_get(site), library::registry::settings_value(Settings{}));
    EXPECT_EQ(library::settings::current(site).failure_text(), sentence);
    EXPECT_EQ(library::settings::settings_set(site, nullptr, json::object()).failure_text(),
              sentence);
    EXPECT_EQ(library::settings::updates(site).failure_text(), sentence);
    EXPECT_EQ(library::settings::change_updates(site, library::settings::UpdateChoice{false})
                  .failure_text(),
              sentence);
    // Settling succeeds without touching the file, since a damaged file already rules out a fresh
    // installation.
    ASSERT_TRUE(library::settings::settle_fresh_install(site));
    EXPECT_EQ(read_text(path), "{\"format\": ");
}

// Settings already written in an earlier run, with a picture folder that was not chosen in this
// run.
struct Saved {
    // Members are initialised in the order they are declared, so temp must come before the paths
    // built from it, and support before site.
    support::TempFolder temp;
    fs::path support = temp.path() / "support";
    fs::path earlier_root = temp.path() / "earlier";
    fs::path unpicked = temp.path() / "unpicked";
    fs::path chosen = temp.path() / "chosen";
    Site site{support, 1};
    library::picked::Picked picked;

    // ASSERT macros cannot be used in a constructor, so failures are reported with EXPECT and the
    // test runs on. Only chosen is recorded as picked; earlier_root is known just through the
    // saved roots, and unpicked through neither.
    Saved() {
        // The nested folder gives the accepted patch an existing tool path inside the support
        // folder.
        fs::create_directories(support / "pg" / "bin");
        fs::create_directories(earlier_root);
        fs::create_directories(unpicked);
        fs::create_directories(chosen);
        EXPECT_TRUE(picked.record(chosen));
        Settings settings;
        settings.pictures.roots = {earlier_root.string()};
        settings.curator.name = "Ada";
        settings.library_sources = {json::parse(R"({"kind": "csv"})")};
        EXPECT_TRUE(library::registry::save_settings(support, settings));
    }

    // Reads the file from disk on each call, so two results can be compared to detect a write in
    // between.
    [[nodiscard]] std::string file() const { return read_text(support / "settings.json"); }
};

TEST(SettingsPatch, EveryRefusalLeavesTheFileByteIdentical) {
    Saved saved;
    const std::string before = saved.file();
    const std::string earlier = saved.earlier_root.string();
    const std::string unpicked = saved.unpicked.string();
    const std::string missing = (saved.temp.path() / "missing").string();

    struct Case {
        std::string patch;
        std::string failure;
    };

    // Patches with two mistakes fix which check speaks first. An unknown zeta beside a curator
    // that is a string gives the one-level message, and mode Packed beside a relative root gives
    // the mode message. In the lists of two roots the first entry passes because it is already
    // saved, so the sentence names the second.
    const Case cases[] = {
        {"[]", "a settings patch is an object of settings keys"},
        {R"("curator")", "a settings patch is an object of settings keys"},
        {"null", "a settings patch is an object of settings keys"},
        {R"({"updates": {"check": false}})",
         R"("updates" is not a key of the settings (C1 section 2))"},
        {R"({"Rights": {}, "curator": {"name": "B"}})",
         R"("Rights" is not a key of the settings (C1 section 2))"},
        {R"({"format": "trezzolane.settings/2"})", "the settings format is not a setting"},
        {R"({"library_sources": {"kind": "csv"}})", "library_sources is a list"},
        {R"({"pictures": {"root": []}})",
         "pictures.root is not a setting; the pictures settings are roots, thumbs"},
        {R"({"runners": {"python": null, "Network": "live"}})",
         "runners.Network is not a setting; the runners settings are network, python"},
        {R"({"signing": {"name": "x"}})",
         "signing.name is not a setting; the signing settings are identity"},
        {R"({"curator": "Bea"})", "a settings patch is one level of keys and values"},
        {R"({"zeta": 1, "curator": "Bea"})", "a settings patch is one level of keys and values"},
        {R"({"curator": {"name": null}})", "invalid type: null, expected a string"},
        {R"({"rights": {"wider_locked": "no"}})",
         R"(invalid type: string "no", expected a boolean)"},
        {R"({"pictures": {"roots": "/x"}})", R"(invalid type: string "/x", expected a sequence)"},
        {R"({"database": {"mode": "Packed"}, "pictures": {"roots": ["relative"]}})",
         R"(database.mode must be 'beside' or 'packed', got "Packed")"},
        {R"({"rights": {"rule": "wide"}})",
         R"(rights.rule must be 'strict' or 'wider', got "wide")"},
        {R"({"runners": {"network": "offline"}})",
         R"(runners.network must be 'replay' or 'live', got "offline")"},
        {R"({"rights": {"wider_locked": false}})",
         "the rights lock cannot be lifted from the app: only public-domain works go into release "
         "files"},
        {R"({"pictures": {"roots": [")" + earlier + R"(", "relative"]}})",
         R"(pictures.roots: "relative" is not a full path; choose the folder in the picker)"},
        {R"({"pictures": {"roots": [")" + earlier + R"(", ")" + missing + R"("]}})",
         "pictures.roots: \"" + missing + "\" is not an existing folder"},
        {R"({"pictures": {"roots": [")" + earlier + R"(", ")" + unpicked + R"("]}})",
         "pictures.roots: \"" + unpicked +
             "\" was not chosen in the folder picker; choose it there"},
        // The current root written again with a trailing slash counts as new.
        {R"({"pictures": {"roots": [")" + earlier + R"(/"]}})",
         "pictures.roots: \"" + earlier +
             "/\" was not chosen in the folder picker; choose it there"},
        {R"({"pictures": {"thumbs": ")" + unpicked + R"("}})",
         "pictures.thumbs: \"" + unpicked +
             "\" was not chosen in the folder picker; choose it there"},
        {R"({"database": {"packed_bin": ")" + missing + R"("}})",
         "database.packed_bin: \"" + missing + "\" does not exist"},
        {R"({"runners": {"python": "/usr/bin"}})",
         "runners.python: \"/usr/bin\" is outside the app bundle and its support folder; tools are "
         "only "
         "taken from there"},
        // Sections merged before the failing last one change nothing on disk.
        {R"({"curator": {"name": "Bea"}, "database": {"mode": "packed"}, "signing": {"identity": 5}})",
         "invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        // The assertions below are shared by all cases, so the trace prints the patch that failed.
        SCOPED_TRACE(c.patch);
        auto result =
            library::settings::settings_set(saved.site, &saved.picked, json::parse(c.patch));
        // A wrongly accepted patch ends the test here, because it may have rewritten the file that
        // the later cases compare with.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.failure_text(), c.failure);
        EXPECT_EQ(saved.file(), before);
    }
}

TEST(SettingsPatch, AcceptedPatchesMergeOneLevelAndCheckOnlyWhatIsNew) {
    Saved saved;
    const std::string earlier = saved.earlier_root.string();
    const std::string chosen = saved.chosen.string();
    const std::string tool = (saved.support / "pg" / "bin").string();

    // Each path passes for its own reason: chosen was recorded as picked, earlier is already a
    // saved root, and tool exists inside the support folder. The list library_sources is replaced
    // as a whole, not merged with the saved entry.
    auto result = library::settings::settings_set(
        saved.site,
        &saved.picked,
        json::parse(R"({"pictures": {"roots": [")" + chosen + R"(", ")" + earlier +
                    R"("], "thumbs": ")" + chosen +
                    R"("}, "rights": {"rule": "wider", "wider_locked": true},
                    "database": {"mode": "packed", "packed_bin": ")" +
                    tool + R"("},
                    "library_sources": [1, "two", {"b": null, "a": []}], "curator": {}})"));
    ASSERT_TRUE(result) << result.failure_text();
    auto settings = library::registry::load_settings(saved.support);
    ASSERT_TRUE(settings) << settings.failure_text();
    EXPECT_EQ(settings->pictures.roots, (std::vector<std::string>{chosen, earlier}));
    EXPECT_EQ(settings->pictures.thumbs, chosen);
    EXPECT_EQ(settings->rights.rule, "wider");
    EXPECT_EQ(settings->database.packed_bin, tool);
    // Merging goes member by member, so the empty curator object leaves the saved name in place.
    EXPECT_EQ(settings->curator.name, "Ada");
    EXPECT_EQ(settings->library_sources,
              json::parse(R"([1, "two", {"a": [], "b": null}])").get<std::vector<json>>());
    EXPECT_EQ(*result, library::registry::settings_value(*settings));
    // Equal JSON values can still print differently, as 1 and 1.0 do, so the text is compared as
    // well.
    EXPECT_EQ(result->dump(), library::registry::settings_value(*settings).dump());

    // A null clears an optional member without any check, and a kept root is not tested again.
    fs::remove_all(saved.chosen);
    result = library::settings::settings_set(
        saved.site,
        &saved.picked,
        json::parse(R"({"pictures": {"thumbs": null}, "database": {"packed_bin": null}})"));
    ASSERT_TRUE(result) << result.failure_text();
    // A cleared member is left out of the reply, not shown as null.
    EXPECT_FALSE(result->at("pictures").contains("thumbs"));
    EXPECT_FALSE(result->at("database").contains("packed_bin"));
    EXPECT_EQ(result->at("pictures").at("roots"), json::array({chosen, earlier}));

    // The reply lists every object's members in the byte order of their names.
    EXPECT_EQ(result->dump().substr(0, 40), R"({"curator":{"name":"Ada"},"database":{"m)");
}

TEST(SettingsPatch, ALockThatIsOffMayStayOffOrBeSetAgain) {
    Saved saved;
    Settings unlocked = *library::registry::load_settings(saved.support);
    // The lock is switched off through save_settings because settings_set refuses that change.
    unlocked.rights.wider_locked = false;
    ASSERT_TRUE(library::registry::save_settings(saved.support, unlocked));
    // False over a stored false is accepted, so the refusal depends on the step from on to off and
    // not on the value sent.
    ASSERT_TRUE(library::settings::settings_set(
        saved.site, &saved.picked, json::parse(R"({"rights": {"wider_locked": false}})")));
    auto locked = library::settings::settings_set(
        saved.site, &saved.picked, json::parse(R"({"rights": {"wider_locked": true}})"));
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)["rights"]["wider_locked"], true);
}

} // namespace
