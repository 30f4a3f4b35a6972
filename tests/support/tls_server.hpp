#pragma once

// A TLS server on a loopback port for tests of the HTTPS fetcher and its users, and a connector
// that lets the fetcher reach it: names are resolved from a table, the server's certificate is
// trusted and the loopback address is let through, while every other address is judged as the
// product judges it.

#include "runner_host/net_internal.hpp"
#include "support/temp_folder.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A TCP socket listening on a free loopback port, which it gives.
int listen_on_loopback(std::uint16_t& port);

// A TLS server on a loopback port, with a certificate for museum.test made for the test. It answers
// every connection with `answer` and keeps each request it read.
class TlsServer {
public:
    explicit TlsServer(std::string answer);
    ~TlsServer();

    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    [[nodiscard]] const std::filesystem::path& certificate() const { return cert_; }

    [[nodiscard]] std::vector<std::string> requests();

    [[nodiscard]] int connections() const { return connections_; }

private:
    void serve();

    std::string answer_;
    TempFolder folder_;
    std::filesystem::path cert_;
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
// can reach its own server, trusting the certificates in `trust_file` when given.
runner_host::detail::Connector test_connector(std::map<std::string, std::vector<std::string>> table,
                                              std::optional<std::filesystem::path> trust_file);

} // namespace support
