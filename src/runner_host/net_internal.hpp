#pragma once

// How get() reaches the network, open to tests: they answer name lookups themselves and, to reach
// a TLS server of their own on the loopback, trust its certificate and let its address through.
// The product always uses system_connector().

#include "runner_host/net.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace runner_host::detail {

struct Connector {
    // The addresses of a site, in the resolver's order; fails with the resolver's own text.
    std::function<common::Result<std::vector<net::Address>>(const std::string& site,
                                                            std::uint16_t port)>
        resolve;
    // Whether an address may not be connected to.
    std::function<bool(const net::Address&)> refused;
    // A file of certificates trusted in place of the system's.
    std::optional<std::filesystem::path> trust_file;
};

// The system's resolver, net::is_private and the system's trust.
[[nodiscard]] Connector system_connector();

common::Result<net::Response>
get_with(const net::Target& target, const net::FetchPolicy& policy, const Connector& connector);

} // namespace runner_host::detail
