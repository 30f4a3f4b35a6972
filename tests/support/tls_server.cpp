/*
 * Runs a small TLS server on its own thread and builds a connector that can reach it. The
 * constructor makes a certificate, loads it, opens the listener and starts the thread, which
 * handles one connection at a time: handshake, request headers, the fixed answer, close. The
 * test's thread reads the collected requests under a mutex and the connection count from an
 * atomic. The destructor stops and joins the thread before it frees what the thread uses.
 */
#include "support/tls_server.hpp"

#include "common/child.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace support {

namespace fs = std::filesystem;
using runner_host::detail::Connector;
using runner_host::net::Address;

int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address starts zeroed, so the port is 0 and the kernel picks a free one; getsockname
    // then reads the choice back, and ntohs turns it into host byte order. The caller owns the
    // returned descriptor and must close it.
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

TlsServer::TlsServer(std::string answer)
    : answer_(std::move(answer)) {
    const fs::path key = folder_.path() / "key.pem";
    cert_ = folder_.path() / "cert.pem";
    // The certificate is self-signed, so a client must be given `cert_` as its trust file. With
    // -nodes the key is written unencrypted and loads without a passphrase.
    auto made = common::run(common::SpawnOptions{.program = "/usr/bin/openssl",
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
    // A constructor cannot use the ASSERT macros, so a failure is recorded and the set-up goes on.
    EXPECT_TRUE(made && made->exit.success());

    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, cert_.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);

    listener_ = listen_on_loopback(port_);
    // Started last, because serve() uses the context, the listener and the answer at once.
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    // Set before the shutdown, so a loop that comes back to its condition afterwards sees it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
}

std::vector<std::string> TlsServer::requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void TlsServer::serve() {
    // A client that gives up mid-handshake must not end the test program.
    sigset_t pipe{};
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this thread alone; the test's other threads keep theirs.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        // Counted before the handshake, so a client that rejects the certificate adds to the
        // connections but leaves no request.
        ++connections_;
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) == 1) {
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers and does not wait for a body. The
            // whole text is searched each time, so an end split over two reads is still found.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = SSL_read(tls, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                const std::lock_guard lock(mutex_);
                // Kept before the answer is written, so a client that has its answer can rely on
                // finding its request here. A client that stops early leaves the part that was
                // read.
                requests_.push_back(request);
            }
            SSL_write(tls, answer_.data(), static_cast<int>(answer_.size()));
            SSL_shutdown(tls);
        }
        // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
        SSL_free(tls);
        ::close(connection);
    }
}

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
                             // The table must hold numeric addresses that parse, not further
                             // names.
                             out.push_back(Address::parse(text).value());
                         }
                         return out;
                     },
                     .refused =
                         [](const Address& address) {
                             return address != Address::parse("127.0.0.1") &&
                                    runner_host::net::is_private(address);
                         },
                     .trust_file = std::move(trust_file)};
}

} // namespace support
