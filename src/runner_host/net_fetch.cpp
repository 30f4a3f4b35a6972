// The GET itself: libcurl makes the connection (to one address this code resolved and tested) and
// the TLS session with its certificate and name checks; the request and the answer are this
// module's own bytes, sent and read through that connection.

#include "runner_host/net_internal.hpp"
#include "runner_host/sigpipe_internal.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace runner_host::detail {
namespace {

using Clock = std::chrono::steady_clock;
using net::Address;
using net::Response;

// Copies the raw address bytes, already in network order. An IPv4 address fills only the first 4
// bytes and leaves v6 unset. Any other family gives nullopt: system_resolve skips such an entry,
// while open_checked_socket counts it as refused when private addresses are refused.
std::optional<Address> address_of(const sockaddr* generic) {
    Address out;
    if (generic->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(generic);
        std::memcpy(out.bytes.data(), &v4->sin_addr, 4);
        return out;
    }
    if (generic->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(generic);
        out.v6 = true;
        std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
        return out;
    }
    return std::nullopt;
}

common::Result<std::vector<Address>> system_resolve(const std::string& site, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists the same address once for each type, and the result
    // would hold duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(site.c_str(), service.c_str(), &hints, &found);
        error != 0) {
        return common::fail("{}", ::gai_strerror(error));
    }
    std::vector<Address> out;
    // The order of the list is kept, because Fetch::run connects to the front entry.
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (auto address = address_of(at->ai_addr)) {
            out.push_back(*address);
        }
    }
    ::freeaddrinfo(found);
    return out;
}

// The resolver runs on a thread of its own so that a lookup that hangs can be left behind when the
// time is up; the thread keeps what it needs alive by itself.
struct Lookup {
    // Guards result, which the lookup thread writes and the waiting caller reads.
    std::mutex mutex;
    std::condition_variable done;
    // Empty until the resolver has answered. The Result inside then says whether the answer is a
    // list or a failure.
    std::optional<common::Result<std::vector<Address>>> result;
};

// Has three outcomes: nullopt when the time ran out, a failed Result when the resolver failed, and
// a list otherwise.
std::optional<common::Result<std::vector<Address>>>
resolve_before(const Connector& connector,
               const std::string& site,
               std::uint16_t port,
               std::optional<Clock::time_point> deadline) {
    // With no deadline there is nothing to leave behind, so the lookup runs on the caller's own
    // thread.
    if (!deadline) {
        return connector.resolve(site, port);
    }
    auto lookup = std::make_shared<Lookup>();
    // Everything is captured by value, since the detached thread may outlive this call, the
    // connector and the target. References would dangle after a timeout.
    std::thread([lookup, resolve = connector.resolve, site, port] {
        // The lookup runs before the mutex is taken. wait_until must get the mutex back before it
        // can return, so a lock held during a hanging lookup would keep the caller waiting past
        // the deadline.
        auto result = resolve(site, port);
        const std::lock_guard lock(lookup->mutex);
        lookup->result = std::move(result);
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    // The predicate covers an answer that came before the wait began as well as wakeups without
    // cause, and it is tested once more when the time is up.
    if (!lookup->done.wait_until(lock, *deadline, [&] { return lookup->result.has_value(); })) {
        return std::nullopt;
    }
    return std::move(lookup->result);
}

void ensure_curl_ready() {
    static std::once_flag once;
    // libcurl's global set-up has to come before the first handle, and call_once makes concurrent
    // fetches wait for it. A failure ends the process, so code after this call can count on an
    // initialised library.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            std::fputs("net: libcurl could not be initialised\n", stderr);
            std::abort();
        }
    });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the socket callback tests: the address curl is about to connect to.
struct SocketCheck {
    const Connector* connector = nullptr;
    bool refuse_private = true;
    // Set by the callback and read after curl_easy_perform fails, because curl itself reports a
    // refusal only as a general connection error.
    bool refused = false;
};

// Tests the very address curl is about to use, just before the socket exists, so the rule holds at
// the connection itself and not only for the list the resolver gave. CURL_SOCKET_BAD makes curl
// give up on that address.
curl_socket_t open_checked_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* check = static_cast<SocketCheck*>(data);
    const auto tested = address_of(&address->addr);
    if (check->refuse_private && (!tested || check->connector->refused(*tested))) {
        check->refused = true;
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the connection from leaking into programs this process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Only chooses the wording of a failure: these codes are reported as "tls failed", the others as
// "connect failed".
bool is_tls_error(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

std::string curl_text(CURLcode code, const char* buffer) {
    // curl leaves the buffer empty when it has no details to give; the general text for the code
    // stands in then.
    return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// Milliseconds left until the deadline, at least 1 (none: no limit).
long milliseconds_left(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        // poll() takes -1 as no time limit. The curl timeout is set only when a deadline exists,
        // so this value does not reach it.
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The floor matters because curl reads a timeout of 0 as no limit: 0.4 ms left is cut to 0 and
    // becomes 1. The cap keeps the value within the int that poll() takes: 3,000,000,000 ms
    // becomes 1,000,000,000, and wait_for goes round again.
    return left < 1 ? 1 : static_cast<long>(std::min<long long>(left, 1'000'000'000));
}

bool passed(std::optional<Clock::time_point> deadline) {
    return deadline && Clock::now() >= *deadline;
}

// Waits until the socket is ready for `events` or the deadline passes; false when it passed.
bool wait_for(curl_socket_t socket, short events, std::optional<Clock::time_point> deadline) {
    pollfd watched{.fd = socket, .events = events, .revents = 0};
    for (;;) {
        // The time left is worked out anew each round, so interruptions by signals do not lengthen
        // the wait.
        const int ready = ::poll(&watched, 1, static_cast<int>(milliseconds_left(deadline)));
        if (ready > 0) {
            return true;
        }
        // A poll that ran out at the cap, with the deadline still ahead, is not a timeout and is
        // repeated.
        if (ready == 0 && passed(deadline)) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // the next send or receive reports the error
        }
    }
}

struct Fetch {
    const net::Target& target;
    const net::FetchPolicy& policy;
    const Connector& connector;
    // One point in time shared by the lookup, the connection, the request and the answer, so a
    // slow phase leaves less for the next.
    std::optional<Clock::time_point> deadline;

    [[nodiscard]] std::string timed_out() const {
        return fmt::format(
            "timed out after {} s",
            std::chrono::duration_cast<std::chrono::seconds>(policy.time_limit).count());
    }

    common::Result<Response> run() const;
};

common::Result<Response> Fetch::run() const {
    auto resolved = resolve_before(connector, target.site, target.port, deadline);
    if (!resolved) {
        return common::fail(timed_out());
    }
    if (!*resolved) {
        return common::fail("name lookup failed: {}", resolved->failure_text());
    }
    const std::vector<Address>& addresses = **resolved;
    if (addresses.empty()) {
        return common::fail("name lookup returned nothing");
    }
    // One refused address is enough to refuse the site, even though only the first would be
    // connected to.
    if (policy.refuse_private &&
        std::any_of(addresses.begin(), addresses.end(), connector.refused)) {
        return common::fail("the site resolves to a local or private address; refused");
    }

    ensure_curl_ready();
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return common::fail("connect failed: libcurl could not make a connection handle");
    }
    // Only the first address is connected to, and only that one: curl is told the site's address
    // rather than left to look it up again.
    const Address& first = addresses.front();
    // The entry has the form site:port:address. An IPv6 address has colons of its own and
    // therefore goes in brackets.
    const std::string pinned =
        first.v6 ? fmt::format("{}:{}:[{}]", target.site, target.port, first.text())
                 : fmt::format("{}:{}:{}", target.site, target.port, first.text());
    const std::unique_ptr<curl_slist, CurlListDeleter> resolve_list(
        curl_slist_append(nullptr, pinned.c_str()));
    // The path is just "/", since curl only connects here; the real path goes into the request
    // below.
    const std::string url =
        fmt::format("{}://{}:{}/", target.https ? "https" : "http", target.site, target.port);
    SocketCheck check{.connector = &connector, .refuse_private = policy.refuse_private};
    char error_buffer[CURL_ERROR_SIZE] = {};

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, target.https ? "https" : "http");
    // curl_easy_perform then stops once the connection and TLS are up, without sending a request,
    // and the handle can be used with curl_easy_send and curl_easy_recv.
    curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    // curl keeps the pointer and does not copy the list, so resolve_list has to live through the
    // transfer.
    curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve_list.get());
    curl_easy_setopt(handle, CURLOPT_PROXY, ""); // never a proxy named in the environment
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &check);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host asked for.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (connector.trust_file) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, connector.trust_file->c_str());
        // CAINFO alone would leave the built-in certificate directory in use as well; clearing it
        // makes the given file the only source of trust.
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    if (deadline) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds_left(deadline));
    }

    if (const CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
        // Tested before the codes, or a refusal would be reported as an ordinary connection
        // failure.
        if (check.refused) {
            return common::fail("the site resolves to a local or private address; refused");
        }
        // libcurl also has a connect limit of its own, so its timeout code counts as this deadline
        // only once the deadline has passed.
        if (code == CURLE_OPERATION_TIMEDOUT && passed(deadline)) {
            return common::fail(timed_out());
        }
        if (is_tls_error(code)) {
            return common::fail("tls failed: {}", curl_text(code, error_buffer));
        }
        return common::fail("connect failed: {}", curl_text(code, error_buffer));
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    // curl_easy_send and curl_easy_recv do not wait, so wait_for needs the socket itself to poll.
    curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket);

    // "Connection: close" asks the server to end the answer by closing, which the read loop takes
    // as the end; "identity" asks for a body without compression.
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: "
                    "*/*\r\nAccept-Encoding: identity\r\nConnection: "
                    "close\r\n\r\n",
                    target.path,
                    target.site,
                    policy.user_agent);
    // A send may take only part of the bytes: of 200, a first call might take 120, and the next
    // starts at offset 120 with 80 to go.
    for (std::size_t sent = 0; sent < request.size();) {
        std::size_t now = 0;
        const CURLcode code =
            curl_easy_send(handle, request.data() + sent, request.size() - sent, &now);
        if (code == CURLE_AGAIN) {
            if (!wait_for(socket, POLLOUT, deadline)) {
                return common::fail(timed_out());
            }
            continue;
        }
        if (code != CURLE_OK) {
            return common::fail("{}", curl_text(code, error_buffer));
        }
        sent += now;
    }

    std::string raw;
    std::string piece(net::read_piece_bytes, '\0');
    for (;;) {
        std::size_t now = 0;
        const CURLcode code = curl_easy_recv(handle, piece.data(), piece.size(), &now);
        if (code == CURLE_AGAIN) {
            if (!wait_for(socket, POLLIN, deadline)) {
                return common::fail(timed_out());
            }
            continue;
        }
        if (code != CURLE_OK) {
            // A failure before the first byte leaves nothing to parse and is reported as such.
            if (raw.empty()) {
                return common::fail("read failed: {}", curl_text(code, error_buffer));
            }
            break; // what arrived before the failure is the answer
        }
        // Success with zero bytes means the other side closed the connection.
        if (now == 0) {
            break;
        }
        raw.append(piece, 0, now);
        // Tested after each piece, so raw can pass the limit by at most one piece before the fetch
        // fails; an answer of exactly the limit is accepted.
        if (raw.size() > net::max_raw_bytes) {
            return common::fail("the answer is larger than the allowed size");
        }
        // A server that keeps data coming never leads to wait_for, so the deadline has to be
        // tested here too.
        if (passed(deadline)) {
            return common::fail(timed_out());
        }
    }
    return net::parse_response(raw);
}

} // namespace

Connector system_connector() {
    return Connector{.resolve = system_resolve, .refused = net::is_private, .trust_file = {}};
}

common::Result<Response>
get_with(const net::Target& target, const net::FetchPolicy& policy, const Connector& connector) {
    std::optional<Clock::time_point> deadline;
    const auto now = Clock::now();
    // A limit too large to add to the present time would overflow the clock, so it is treated as
    // no deadline.
    if (policy.time_limit <= Clock::time_point::max() - now) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(policy.time_limit);
    }
    // A named object, so that it lasts until the fetch has returned.
    const SigpipeHeld held;
    return Fetch{.target = target, .policy = policy, .connector = connector, .deadline = deadline}
        .run();
}

} // namespace runner_host::detail
