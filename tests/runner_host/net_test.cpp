/*
 * Checks each stage of fetching a web address, then whole fetches against a TLS server on the
 * loopback. An address first goes through `check`, which applies the policy and the declared sites
 * and gives a target. The fetch then resolves the site, refuses private addresses, connects and
 * parses the raw answer. A connector supplies the resolving and connecting steps, so tests can map
 * made-up names to addresses of their choice. The one from `test_connector` lets the loopback
 * through, which is why the refusal tests use the system's own connector or the plain `get`.
 */
#include "runner_host/net.hpp"
#include "runner_host/net_internal.hpp"
#include "support/matchers.hpp"
#include "support/tls_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using runner_host::detail::Connector;
using runner_host::detail::get_with;
using runner_host::net::Address;
using runner_host::net::check;
using runner_host::net::FetchPolicy;
using runner_host::net::is_private;
using runner_host::net::parse_response;
using runner_host::net::Response;
using runner_host::net::runner_policy;
using runner_host::net::split;
using runner_host::net::Target;
using support::FailsWith;
using support::Holds;
using support::listen_on_loopback;
using support::test_connector;
using support::TlsServer;

TEST(NetAddressTest, SplitAndCheck) {
    const FetchPolicy policy = runner_policy();
    // The refusal sentences list the sites in this order.
    const std::vector<std::string> sites = {"museum.example", "api.example"};

    struct Case {
        const char* address;
        std::optional<Target> target;
        // Compared only when no target is expected.
        std::string sentence;
    };

    // Scheme and site are lowered while path and query keep their case, and the part after # is
    // dropped. A query without a path gets a "/" before it. Port 65536 is one too many and is a
    // bad port, whereas "80a" is not a number, so it stays part of the site and fails as
    // undeclared. A tab in the path passes but a space does not.
    for (
        const Case& c : std::vector<Case>{
            {"HTTPS://Museum.Example/Works/1?q=A#part",
             Target{"museum.example", "/Works/1?q=A", 443, true},
             ""},
            {"https://museum.example?q=1", Target{"museum.example", "/?q=1", 443, true}, ""},
            {"https://museum.example", Target{"museum.example", "/", 443, true}, ""},
            {"https://api.example:8443/x", Target{"api.example", "/x", 8443, true}, ""},
            {"https://api.example/a\tb", Target{"api.example", "/a\tb", 443, true}, ""},
            {"https://api.example:65536/", std::nullopt, "bad port"},
            {"https://api.example:80a/",
             std::nullopt,
             "site api.example:80a is not one this program declared (museum.example, api.example)"},
            {"https://user@api.example/",
             std::nullopt,
             "an address with credentials in it is refused"},
            {"https://[::1]/", std::nullopt, "the address has no usable site"},
            {"https:///x", std::nullopt, "the address has no usable site"},
            {"https://api.example/a b", std::nullopt, "the address contains a space or line break"},
            {"http://api.example/", std::nullopt, "only https is allowed"},
            {"FTP://api.example/", std::nullopt, "scheme \"ftp\" is not allowed"},
            {"api.example/x", std::nullopt, "not an absolute address"},
            {"https://other.example/",
             std::nullopt,
             "site other.example is not one this program declared (museum.example, api.example)"},
        }) {
        SCOPED_TRACE(c.address);
        if (c.target) {
            // The lower-case method shows that GET is accepted in either case.
            EXPECT_EQ(check(c.address, "get", sites, policy).value(), *c.target);
        } else {
            EXPECT_THAT(check(c.address, "GET", sites, policy), FailsWith(c.sentence));
        }
    }
    EXPECT_THAT(check("https://api.example/", "POST", sites, policy),
                FailsWith("method POST is not allowed; GET only"));
    // An empty list of sites allows nothing and does not mean that anything goes.
    EXPECT_THAT(check("https://api.example/", "GET", {}, policy),
                FailsWith("site api.example is not one this program declared (none)"));
    // Splitting alone accepts http, with port 80 and the flag for TLS off. Refusing it is left to
    // `check`.
    EXPECT_EQ(split("http://api.example/").value(), (Target{"api.example", "/", 80, false}));
}

TEST(NetAddressTest, PrivateAddresses) {
    for (const char* text : {"0.1.2.3",
                             "10.1.2.3",
                             "100.64.0.1",
                             "127.0.0.1",
                             "169.254.1.1",
                             "172.16.0.1",
                             "172.31.255.255",
                             "192.0.0.8",
                             "192.168.1.1",
                             "198.18.0.1",
                             "224.0.0.1",
                             "255.255.255.255",
                             "::",
                             "::1",
                             "::ffff:127.0.0.1",
                             "::ffff:0:127.0.0.1",
                             "::ffff:0:10.0.0.1",
                             "::ffff:0:169.254.169.254",
                             "::10.0.0.1",
                             "fd00::1",
                             "fe80::1",
                             "ff02::1",
                             "fec0::1",
                             "64:ff9b::a00:1",
                             "64:ff9b:1::1",
                             "2002:c0a8:101::1",
                             "2001:0:1::1"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(is_private(Address::parse(text).value()));
    }
    for (const char* text : {"192.0.2.1",
                             "8.8.8.8",
                             "100.128.0.1",
                             "172.32.0.1",
                             "2606:4700::1",
                             "::ffff:8.8.8.8",
                             "::ffff:0:8.8.8.8",
                             "64:ff9b::808:808",
                             "2002:808:808::1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_private(Address::parse(text).value()));
    }
}

TEST(NetAnswerTest, ParsesStatusAndBody) {
    // Shared start of the chunked cases, which add only the body.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

    struct Case {
        std::string raw;
        std::optional<Response> response;
        std::string sentence;
    };

    // Exactly as long as a body may be. One case sends this much and passes, and the next adds a
    // single byte and is refused.
    const std::string limit(runner_host::net::max_body_bytes, 'x');
    // A declared length of 1 does not cut the 8 bytes of "not here": the body is all that follows
    // the header. Chunk sizes are hexadecimal, so "A" announces 10 bytes, and what follows a
    // semicolon is ignored. A chunk with 3 of its 5 bytes is cut short, while whole chunks without
    // the closing one of size 0 make a bad body.
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nnot here",
              Response{404, "not here"},
              ""},
             {"HTTP/1.1 +302 Found\r\n\r\n", Response{302, ""}, ""},
             {"HTTP/1.1\r\n\r\n", std::nullopt, "bad status line: HTTP/1.1"},
             {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "bad status line: HTTP/1.1 70000 Big"},
             {"HTTP/1.1 200 OK\r\n", std::nullopt, "the answer has no header end"},
             {head + "5\r\nhello\r\n0\r\n\r\n", Response{200, "hello"}, ""},
             {head + "5;name=value\r\nhello\r\n0\r\n\r\n", Response{200, "hello"}, ""},
             {head + "A\r\n0123456789\r\n0\r\n\r\n", Response{200, "0123456789"}, ""},
             {head + "5\r\nhel", std::nullopt, "chunked body cut short"},
             {head + "5\r\nhello\r\n", std::nullopt, "bad chunked body"},
             {head + "xyz\r\nhello\r\n0\r\n\r\n", std::nullopt, "bad chunk size"},
             {head + "-\r\n\r\n", std::nullopt, "bad chunk size"},
             {"HTTP/1.1 200 OK\r\n\r\n" + limit, Response{200, limit}, ""},
             {"HTTP/1.1 200 OK\r\n\r\n" + limit + "x",
              std::nullopt,
              "the answer is larger than the allowed size"},
         }) {
        // Cut, because two of the answers are as large as the body limit and would flood a failure
        // message.
        SCOPED_TRACE(c.raw.substr(0, 60));
        if (c.response) {
            EXPECT_EQ(parse_response(c.raw).value(), *c.response);
        } else {
            EXPECT_THAT(parse_response(c.raw), FailsWith(c.sentence));
        }
    }
}

TEST(NetFetchTest, GetsFromATlsServerWithTheExactRequest) {
    TlsServer server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    // Maps the name to the loopback and trusts the server's own certificate, so name checking
    // works as it would with a real site.
    const auto connector = test_connector({{"museum.test", {"127.0.0.1"}}}, server.certificate());
    const FetchPolicy policy = runner_policy();
    const Target target{"museum.test", "/works?id=1", server.port(), true};

    EXPECT_EQ(get_with(target, policy, connector).value(), (Response{200, "hello"}));
    // Compares the bytes of the request, so the order of the headers counts too. It also shows
    // that one fetch sends one request.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{
                  "GET /works?id=1 HTTP/1.1\r\nHost: museum.test\r\nUser-Agent: "
                  "TrezzolaneCollection/0.1 (curator enrichment runner)\r\nAccept: "
                  "*/*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n"}));

    // The certificate names museum.test only.
    const auto other = test_connector({{"other.test", {"127.0.0.1"}}}, server.certificate());
    auto refused = get_with(Target{"other.test", "/", server.port(), true}, policy, other);
    ASSERT_THAT(refused, testing::Not(Holds()));
    // The rest of the text gives the detail of the TLS failure and is not pinned here.
    EXPECT_THAT(refused.failure_text(), testing::StartsWith("tls failed: "));
}

TEST(NetFetchTest, ARedirectToTheLoopbackIsNotFollowedNorFetched) {
    TlsServer server("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/inner\r\n\r\n");
    const auto connector = test_connector({{"museum.test", {"127.0.0.1"}}}, server.certificate());
    const FetchPolicy policy = runner_policy();

    auto answer = get_with(Target{"museum.test", "/", server.port(), true}, policy, connector);
    ASSERT_THAT(answer, Holds());
    // The redirect is handed back as an ordinary answer, and following it is left to the caller.
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(server.connections(), 1);

    // Fetching the place it points to, as the product does, is refused before any connection.
    auto location = check("https://127.0.0.1/inner", "GET", {"127.0.0.1"}, policy);
    ASSERT_THAT(location, Holds());
    // Points at the running server, so that a connection made by mistake would succeed and be
    // counted below.
    location->port = server.port();
    EXPECT_THAT(runner_host::net::get(*location, policy),
                FailsWith("the site resolves to a local or private address; refused"));
    EXPECT_EQ(server.connections(), 1);
}

TEST(NetFetchTest, SitesResolvingToPrivateAddressesAreRefused) {
    const FetchPolicy policy = runner_policy();
    // Keeps the system's rules on addresses and replaces only the name lookup in each case.
    Connector connector = runner_host::detail::system_connector();
    for (const std::vector<std::string>& addresses : std::vector<std::vector<std::string>>{
             {"10.0.0.1"}, {"192.0.2.1", "10.1.2.3"}, {"::ffff:127.0.0.1"}, {"fd00::1"}}) {
        SCOPED_TRACE(addresses.front());
        connector.resolve = test_connector({{"museum.test", addresses}}, std::nullopt).resolve;
        EXPECT_THAT(get_with(Target{"museum.test", "/", 443, true}, policy, connector),
                    FailsWith("the site resolves to a local or private address; refused"));
    }
    // A name that is not known fails the lookup itself, while the next case finds the name but no
    // address for it. The two have different sentences.
    connector.resolve = test_connector({}, std::nullopt).resolve;
    EXPECT_THAT(get_with(Target{"museum.test", "/", 443, true}, policy, connector),
                FailsWith("name lookup failed: Name or service not known"));
    connector.resolve = test_connector({{"museum.test", {}}}, std::nullopt).resolve;
    EXPECT_THAT(get_with(Target{"museum.test", "/", 443, true}, policy, connector),
                FailsWith("name lookup returned nothing"));
}

TEST(NetFetchTest, AServerThatNeverAnswersRunsIntoTheTimeLimit) {
    // A listener that takes the connection into its backlog and never speaks.
    std::uint16_t port = 0;
    // Sets `port` to the one it listens on. Nothing here accepts the connection: the kernel
    // completes it from the backlog, so connecting succeeds and the fetch is left waiting for the
    // TLS handshake.
    const int silent = listen_on_loopback(port);

    FetchPolicy policy = runner_policy();
    // Short enough to keep the test quick, and quoted in the expected sentence.
    policy.time_limit = std::chrono::seconds(1);
    const auto connector = test_connector({{"museum.test", {"127.0.0.1"}}}, std::nullopt);
    EXPECT_THAT(get_with(Target{"museum.test", "/", port, true}, policy, connector),
                FailsWith("timed out after 1 s"));
    ::close(silent);
}

} // namespace
