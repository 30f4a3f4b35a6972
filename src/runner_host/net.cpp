/*
 * Splits and checks web addresses, sorts IP addresses into public and non-public, and turns a raw
 * HTTP answer into a status and a body. A request first goes through check(), which uses split()
 * to make a Target. get() then hands that Target to the connecting code in detail, together with
 * the system connector. parse_response() and is_private() work only on the bytes they are given
 * and open no connection. Nothing here keeps state between calls, and failures come back as
 * one-sentence results.
 */
#include "runner_host/net.hpp"

#include "common/text.hpp"
#include "runner_host/net_internal.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace runner_host::net {
namespace {

// Changes A-Z only, whatever the locale; bytes of 0x80 and above pass through, so UTF-8 text stays
// intact.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The sizes are compared first, so texts of different length are settled without making the two
// lowered copies.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowered(a) == lowered(b);
}

// False for an empty text. Stricter than parse_unsigned, which would also take a leading "+".
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holds_white_space(std::string_view text) {
    const auto pieces = common::split_on_white_space(text);
    return pieces.size() != 1 || pieces.front().size() != text.size();
}

// An unsigned number in the given base with an optional leading "+", the whole text; none for an
// empty text, a lone sign, any other character or a value too large for T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that does not fit, so the end must be tested too:
    // "12a" in base 10 yields 12 but leaves "a" unread, and gives none.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Returns a view into the caller's text, so that text must outlive the result; a text of blanks
// only becomes empty.
std::string_view trimmed_ascii(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Reads four bytes in network order, which may lie inside an IPv6 address. The masks select ranges
// of the second byte: 0xc0 with 64 covers 100.64 to 100.127, 0xf0 with 16 covers 172.16 to 172.31,
// and 0xfe with 18 covers 198.18 and 198.19.
bool ipv4_private(const unsigned char* b) {
    const unsigned a = b[0];
    const unsigned second = b[1];
    return a == 0 || a == 10 || a == 127 || a >= 224 || // this net, private,
                                                        // loopback, multicast,
                                                        // reserved
           (a == 100 && (second & 0xc0) == 64) ||       // shared (carrier NAT)
           (a == 169 && second == 254) ||               // link-local
           (a == 172 && (second & 0xf0) == 16) ||       // private
           (a == 192 && second == 0 && b[2] == 0) ||    // protocol assignments
           (a == 192 && second == 168) ||               // private
           (a == 198 && (second & 0xfe) == 18);         // benchmarking
}

bool all_zero(const unsigned char* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

// Each round reads a size line in hexadecimal, then that many bytes, then steps over two more for
// the line break behind them. A size line "3" followed by "abc" and a size line "0" gives the body
// "abc". Only a zero size ends the loop with success, so data that runs out before it is a
// failure.
common::Result<Response> decode_chunked(std::string_view data) {
    std::string body;
    for (;;) {
        if (data.size() <= 1) {
            return common::fail("bad chunked body");
        }
        const std::size_t line_end = data.find("\r\n");
        if (line_end == std::string_view::npos) {
            return common::fail("bad chunked body");
        }
        std::string_view size_text = data.substr(0, line_end);
        // A chunk extension after ";" is dropped before the number is read: "1a;x=1" gives 26.
        // Without a ";" find returns npos and substr keeps the whole line.
        size_text = trimmed_ascii(size_text.substr(0, size_text.find(';')));
        const auto size = parse_unsigned<std::uint64_t>(size_text, 16);
        if (!size) {
            return common::fail("bad chunk size");
        }
        // Whatever follows the zero size, such as trailer lines, is not read. The status of 0 is a
        // placeholder that parse_response() replaces.
        if (*size == 0) {
            return Response{.status = 0, .body = std::move(body)};
        }
        data.remove_prefix(line_end + 2);
        // The test for two bytes comes first because the unsigned subtraction would wrap below
        // that. Subtracting 2 from the data, not adding 2 to the size, keeps a huge declared size
        // from overflowing.
        if (data.size() < 2 || data.size() - 2 < *size) {
            return common::fail("chunked body cut short");
        }
        // The sum cannot wrap, since the size was just shown to fit in the remaining data. The
        // limit is tested before appending, so the body never grows beyond max_body_bytes.
        if (body.size() + *size > max_body_bytes) {
            return common::fail("the answer is larger than the allowed size");
        }
        body.append(data.substr(0, *size));
        data.remove_prefix(*size + 2);
    }
}

} // namespace

// With refuse_private set, check() turns down http, so a Target that passes it under this policy
// is an https one.
FetchPolicy runner_policy() {
    return FetchPolicy{.user_agent = "TrezzolaneCollection/0.1 (curator enrichment runner)",
                       .time_limit = std::chrono::seconds(20),
                       .max_requests = 2000,
                       .refuse_private = true};
}

common::Result<Target> split(std::string_view address) {
    const std::size_t separator = address.find("://");
    if (separator == std::string_view::npos) {
        return common::fail("not an absolute address");
    }
    const std::string scheme = lowered(address.substr(0, separator));
    if (scheme != "http" && scheme != "https") {
        return common::fail("scheme \"{}\" is not allowed", common::repaired_utf8(scheme));
    }
    const bool https = scheme == "https";
    std::string_view rest = address.substr(separator + 3);
    // The fragment goes first, so that a "#" directly behind the site does not end up in the host
    // or the path.
    rest = rest.substr(0, rest.find('#'));

    const std::size_t authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view remainder =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    std::string path;
    // The path must begin with "/": a site followed directly by "?q=1" gets the path "/?q=1", and
    // a bare site gets "/".
    if (remainder.empty()) {
        path = "/";
    } else if (remainder.starts_with('?')) {
        path = "/" + std::string(remainder);
    } else {
        path = std::string(remainder);
    }

    // Only the part before the path is searched, so an "@" in a path or query is accepted.
    if (authority.find('@') != std::string_view::npos) {
        return common::fail("an address with credentials in it is refused");
    }
    std::string_view host = authority;
    std::uint16_t port = https ? 443 : 80;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        // The port is taken off only when digits alone follow the last colon; otherwise the text
        // stays in the host and meets the tests below. A number above 65535 does not fit the type
        // and fails as a bad port.
        if (all_digits(port_text)) {
            const auto value = parse_unsigned<std::uint16_t>(port_text, 10);
            if (!value) {
                return common::fail("bad port");
            }
            port = *value;
            host = authority.substr(0, colon);
        }
    }
    // Refusing brackets rules out IPv6 literals such as "[fd00::1]", with or without a port.
    if (host.empty() || holds_white_space(host) || host.find_first_of("[]") != std::string::npos) {
        return common::fail("the address has no usable site");
    }
    // In an HTTP/1.1 request line a space ends the path and a line break ends the line, so either
    // would change the request being sent.
    if (path.find_first_of(" \r\n") != std::string::npos) {
        return common::fail("the address contains a space or line break");
    }
    return Target{.site = lowered(host), .path = std::move(path), .port = port, .https = https};
}

common::Result<Target> check(std::string_view address,
                             std::string_view method,
                             const std::vector<std::string>& declared_sites,
                             const FetchPolicy& policy) {
    if (!equal_ignoring_ascii_case(method, "GET")) {
        return common::fail("method {} is not allowed; GET only", common::repaired_utf8(method));
    }
    TC_ASSIGN_OR_RETURN(Target target, split(address));
    if (policy.refuse_private && !target.https) {
        return common::fail("only https is allowed");
    }
    // Whole names are compared, so a subdomain has to be declared itself. An empty list refuses
    // every site, and the message then shows "none".
    const bool declared =
        std::any_of(declared_sites.begin(), declared_sites.end(), [&](const std::string& site) {
            return equal_ignoring_ascii_case(site, target.site);
        });
    if (!declared) {
        return common::fail(
            "site {} is not one this program declared ({})",
            common::repaired_utf8(target.site),
            declared_sites.empty()
                ? std::string("none")
                : common::repaired_utf8(fmt::format(
                      "{}", fmt::join(declared_sites.begin(), declared_sites.end(), ", "))));
    }
    return target;
}

// Tries IPv4 first, then IPv6. The copy supplies the terminating zero that inet_pton needs. For
// IPv4 the twelve unused bytes stay zero, so equal addresses compare equal.
std::optional<Address> Address::parse(std::string_view text) {
    const std::string copy(text);
    Address out;
    if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
        return out;
    }
    out.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
        return out;
    }
    return std::nullopt;
}

std::string Address::text() const {
    // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating zero.
    std::array<char, INET6_ADDRSTRLEN> out{};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out.data(), out.size());
    return out.data();
}

bool is_private(const Address& address) {
    const unsigned char* b = address.bytes.data();
    if (!address.v6) {
        return ipv4_private(b);
    }
    // IPv4-compatible and IPv4-mapped forms (and with them :: and ::1).
    if (all_zero(b, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
        return ipv4_private(b + 12);
    }
    // IPv4-translated (::ffff:0:0/96) carries an IPv4 address as the mapped form does.
    if (all_zero(b, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
        return ipv4_private(b + 12);
    }
    // NAT64: the well-known prefix 64:ff9b::/96 carries an IPv4 address; 64:ff9b:1::/48 is local.
    if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
        if (all_zero(b + 4, 8)) {
            return ipv4_private(b + 12);
        }
        if (b[4] == 0 && b[5] == 1) {
            return true;
        }
    }
    // 6to4 (2002::/16) carries an IPv4 address; a Teredo tunnel (2001::/32) hides one.
    if (b[0] == 0x20 && b[1] == 0x02) {
        return ipv4_private(b + 2);
    }
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
        return true;
    }
    return b[0] == 0xff ||                            // multicast
           (b[0] & 0xfe) == 0xfc ||                   // unique local
           (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || // link-local
           (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);   // site-local (deprecated)
}

common::Result<Response> parse_response(std::string_view raw) {
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return common::fail("the answer has no header end");
    }
    // Only the head is repaired, since its first line may be quoted in a message; the body keeps
    // its raw bytes. The views in lines point into this string, so it has to live as long as they
    // do.
    const std::string head = common::repaired_utf8(raw.substr(0, head_end));
    std::vector<std::string_view> lines;
    // Adds a line before testing for the end, so lines has at least one entry and both front() and
    // begin() + 1 below are valid.
    for (std::string_view rest = head;;) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (feed == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(feed + 1);
    }
    // The second word is the status: "HTTP/1.1 404 Not Found" gives 404.
    const auto words = common::split_on_white_space(lines.front());
    const auto status =
        words.size() < 2 ? std::nullopt : parse_unsigned<std::uint16_t>(words[1], 10);
    if (!status) {
        return common::fail("bad status line: {}", lines.front());
    }
    const bool chunked = std::any_of(lines.begin() + 1, lines.end(), [](std::string_view line) {
        const std::string lower = lowered(line);
        return lower.starts_with("transfer-encoding:") &&
               lower.find("chunked") != std::string::npos;
    });
    // Cut from raw and not from head, because repairing may change the length and head_end counts
    // raw bytes.
    const std::string_view data = raw.substr(head_end + 4);
    if (chunked) {
        TC_ASSIGN_OR_RETURN(Response decoded, decode_chunked(data));
        decoded.status = *status;
        return decoded;
    }
    if (data.size() > max_body_bytes) {
        return common::fail("the answer is larger than the allowed size");
    }
    return Response{.status = *status, .body = std::string(data)};
}

// The method and the declared sites are not passed along, so a caller bound by those rules must
// run check() first and pass on the Target it returns.
common::Result<Response> get(const Target& target, const FetchPolicy& policy) {
    return detail::get_with(target, policy, detail::system_connector());
}

} // namespace runner_host::net
