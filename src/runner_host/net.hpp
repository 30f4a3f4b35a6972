#pragma once

// The fetcher through which runners (and the update check) reach the internet: one HTTP/1.1 GET per
// connection with "Connection: close", the answer read to its end and bounded in size and time, no
// redirect followed (a 3xx answer comes back like any other), no compression, no cookies, no
// connection reused. Sites that resolve to a local, private or otherwise non-public address are
// refused before anything connects, and the address a connection is made to is tested again.

#include "common/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner_host::net {

inline constexpr std::size_t max_raw_bytes = 4'259'840;
inline constexpr std::size_t max_body_bytes = 4'194'304;
inline constexpr std::size_t read_piece_bytes = 16'384;

struct FetchPolicy {
    std::string user_agent;
    std::chrono::nanoseconds time_limit{};
    // The most requests one run may make; counted by the run driver, not here.
    std::uint64_t max_requests = 0;
    // Refuse http addresses and sites that resolve to a local or private address.
    bool refuse_private = true;

    friend bool operator==(const FetchPolicy&, const FetchPolicy&) = default;
};

// The policy of every fetch made for a runner.
[[nodiscard]] FetchPolicy runner_policy();

// A tested address.
struct Target {
    std::string site; // lower-cased
    std::string path; // with its query, always beginning with "/"
    std::uint16_t port = 0;
    bool https = false;

    friend bool operator==(const Target&, const Target&) = default;
};

// Splits an absolute http or https address. Fails with "not an absolute address", "scheme \"{}\"
// is not allowed", "an address with credentials in it is refused", "bad port", "the address has no
// usable site" or "the address contains a space or line break".
common::Result<Target> split(std::string_view address);

// Tests a request: GET only, then split(), then https only when the policy refuses private
// addresses, then the site must be one of the declared sites (ASCII letters compared without case).
// Fails with "method {} is not allowed; GET only", a sentence of split(), "only https is allowed"
// or "site {} is not one this program declared ({})".
common::Result<Target> check(std::string_view address,
                             std::string_view method,
                             const std::vector<std::string>& declared_sites,
                             const FetchPolicy& policy);

// An IPv4 or IPv6 address, in network byte order.
struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{}; // an IPv4 address uses the first four

    // Reads "10.1.2.3" or "fd00::1"; none for anything else.
    static std::optional<Address> parse(std::string_view text);
    [[nodiscard]] std::string text() const;

    friend bool operator==(const Address&, const Address&) = default;
};

// Whether the address is local, private, shared, link-local, multicast, reserved or a translated
// form of such an address (IPv4-mapped, -translated and -compatible, NAT64, 6to4), or a Teredo
// tunnel.
[[nodiscard]] bool is_private(const Address& address);

struct Response {
    std::uint16_t status = 0;
    std::string body;

    friend bool operator==(const Response&, const Response&) = default;
};

// Reads a whole raw answer: the status from the first line, the body plain or chunked. Fails with
// "the answer has no header end", "bad status line: {line}", "bad chunked body", "bad chunk size",
// "chunked body cut short" or "the answer is larger than the allowed size".
common::Result<Response> parse_response(std::string_view raw);

// Fetches the target within the policy's time limit, with the system's resolver and trust. Fails
// with "name lookup failed: {cause}", "name lookup returned nothing", "the site resolves to a
// local or private address; refused", "connect failed: {cause}", "tls failed: {cause}", a write
// error's text, "read failed: {cause}", a sentence of parse_response(), or "timed out after {} s".
common::Result<Response> get(const Target& target, const FetchPolicy& policy);

} // namespace runner_host::net
