#include "common/child.hpp"
#include "runner_host/net.hpp"
#include "runner_host/net_internal.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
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

TEST(NetAddressTest, SplitAndCheck) {
    const FetchPolicy policy = runner_policy();
    const std::vector<std::string> sites = {"museum.example", "api.example"};

    struct Case {
        const char* address;
        std::optional<Target> target;
        std::string sentence;
    };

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
            EXPECT_EQ(check(c.address, "get", sites, policy).value(), *c.target);
        } else {
            EXPECT_THAT(check(c.address, "GET", sites, policy), FailsWith(c.sentence));
        }
    }
    EXPECT_THAT(check("https://api.example/", "POST", sites, policy),
                FailsWith("method POST is not allowed; GET only"));
    EXPECT_THAT(check("https://api.example/", "GET", {}, policy),
                FailsWith("site api.example is not one this program declared (none)"));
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
                             "64:ff9b::808:808",
                             "2002:808:808::1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_private(Address::parse(text).value()));
    }
}

TEST(NetAnswerTest, ParsesStatusAndBody) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

    struct Case {
        std::string raw;
        std::optional<Response> response;
        std::string sentence;
    };

    const std::string limit(runner_host::net::max_body_bytes, 'x');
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
        SCOPED_TRACE(c.raw.substr(0, 60));
        if (c.response) {
            EXPECT_EQ(parse_response(c.raw).value(), *c.response);
        } else {
            EXPECT_THAT(parse_response(c.raw), FailsWith(c.sentence));
        }
    }
}

// A TCP socket listening on a free loopback port, which it gives.
int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(listener, generic, size), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(::getsockname(listener, generic, &size), 0);
    port = ntohs(address.sin_port);
    return listener;
}

// A TLS server on a loopback port, with a certificate for museum.test made for the test. It answers
// every connection with `answer` and keeps each request it read.
class TlsServer {
public:
    explicit TlsServer(std::string answer)
        : answer_(std::move(answer)) {
        const fs::path key = folder_.path() / "key.pem";
        cert_ = folder_.path() / "cert.pem";
        auto made =
            common::run(common::SpawnOptions{.program = "/usr/bin/openssl",
                                             .arguments = {"req",
                                                           "-x509",
                                                           "-newkey",
                                                           "rsa:2048",
                                                           "-nodes",
                                                           "-keyout",
                                                           key.string(),
                                                           "-out",
                                                           cert_.string(),
                                                           "-days",
                                                           "2",
                                                           "-subj",
                                                           "/CN=museum.test",
                                                           "-addext",
                                                           "subjectAltName=DNS:museum.test"},
                                             .environment = {},
                                             .working_folder = {},
                                             .standard_input = common::Stream::null,
                                             .standard_output = common::Stream::null,
                                             .standard_error = common::Stream::pipe},
                        "",
                        std::chrono::seconds(60));
        EXPECT_TRUE(made && made->exit.success());

        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(context_, cert_.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);

        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }

    ~TlsServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    [[nodiscard]] const fs::path& certificate() const { return cert_; }

    [[nodiscard]] std::vector<std::string> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

    [[nodiscard]] int connections() const { return connections_; }

private:
    void serve() {
        // A client that gives up mid-handshake must not end the test program.
        sigset_t pipe{};
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                return;
            }
            ++connections_;
            SSL* tls = SSL_new(context_);
            SSL_set_fd(tls, connection);
            if (SSL_accept(tls) == 1) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int got = SSL_read(tls, buffer, sizeof buffer);
                    if (got <= 0) {
                        break;
                    }
                    request.append(buffer, static_cast<std::size_t>(got));
                }
                {
                    const std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                SSL_write(tls, answer_.data(), static_cast<int>(answer_.size()));
                SSL_shutdown(tls);
            }
            SSL_free(tls);
            ::close(connection);
        }
    }

    std::string answer_;
    support::TempFolder folder_;
    fs::path cert_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> connections_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A connector whose resolver answers from a table and that lets the loopback through, so a test
// can reach its own server; everything else is judged as the product judges it.
Connector test_connector(std::map<std::string, std::vector<std::string>> table,
                         std::optional<fs::path> trust_file) {
    return Connector{.resolve = [table = std::move(table)](const std::string& site, std::uint16_t)
                         -> common::Result<std::vector<Address>> {
                         const auto found = table.find(site);
                         if (found == table.end()) {
                             return common::fail("Name or service not known");
                         }
                         std::vector<Address> out;
                         for (const std::string& text : found->second) {
                             out.push_back(Address::parse(text).value());
                         }
                         return out;
                     },
                     .refused =
                         [](const Address& address) {
                             return address != Address::parse("127.0.0.1") && is_private(address);
                         },
                     .trust_file = std::move(trust_file)};
}

TEST(NetFetchTest, GetsFromATlsServerWithTheExactRequest) {
    TlsServer server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    const auto connector = test_connector({{"museum.test", {"127.0.0.1"}}}, server.certificate());
    const FetchPolicy policy = runner_policy();
    const Target target{"museum.test", "/works?id=1", server.port(), true};

    EXPECT_EQ(get_with(target, policy, connector).value(), (Response{200, "hello"}));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{
                  "GET /works?id=1 HTTP/1.1\r\nHost: museum.test\r\nUser-Agent: "
                  "TrezzolaneCollection/0.1 (curator enrichment runner)\r\nAccept: "
                  "*/*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n"}));

    // The certificate names museum.test only.
    const auto other = test_connector({{"other.test", {"127.0.0.1"}}}, server.certificate());
    auto refused = get_with(Target{"other.test", "/", server.port(), true}, policy, other);
    ASSERT_THAT(refused, testing::Not(Holds()));
    EXPECT_THAT(refused.failure_text(), testing::StartsWith("tls failed: "));
}

TEST(NetFetchTest, ARedirectToTheLoopbackIsNotFollowedNorFetched) {
    TlsServer server("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/inner\r\n\r\n");
    const auto connector = test_connector({{"museum.test", {"127.0.0.1"}}}, server.certificate());
    const FetchPolicy policy = runner_policy();

    auto answer = get_with(Target{"museum.test", "/", server.port(), true}, policy, connector);
    ASSERT_THAT(answer, Holds());
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(server.connections(), 1);

    // Fetching the place it points to, as the product does, is refused before any connection.
    auto location = check("https://127.0.0.1/inner", "GET", {"127.0.0.1"}, policy);
    ASSERT_THAT(location, Holds());
    location->port = server.port();
    EXPECT_THAT(runner_host::net::get(*location, policy),
                FailsWith("the site resolves to a local or private address; refused"));
    EXPECT_EQ(server.connections(), 1);
}

TEST(NetFetchTest, SitesResolvingToPrivateAddressesAreRefused) {
    const FetchPolicy policy = runner_policy();
    Connector connector = runner_host::detail::system_connector();
    for (const std::vector<std::string>& addresses : std::vector<std::vector<std::string>>{
             {"10.0.0.1"}, {"192.0.2.1", "10.1.2.3"}, {"::ffff:127.0.0.1"}, {"fd00::1"}}) {
        SCOPED_TRACE(addresses.front());
        connector.resolve = test_connector({{"museum.test", addresses}}, std::nullopt).resolve;
        EXPECT_THAT(get_with(Target{"museum.test", "/", 443, true}, policy, connector),
                    FailsWith("the site resolves to a local or private address; refused"));
    }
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
    const int silent = listen_on_loopback(port);

    FetchPolicy policy = runner_policy();
    policy.time_limit = std::chrono::seconds(1);
    const auto connector = test_connector({{"museum.test", {"127.0.0.1"}}}, std::nullopt);
    EXPECT_THAT(get_with(Target{"museum.test", "/", port, true}, policy, connector),
                FailsWith("timed out after 1 s"));
    ::close(silent);
}

} // namespace
