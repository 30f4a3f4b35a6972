/*
 * Answers one "fetch" line of a runner from start to end, as a chain where the first refusal wins.
 * The network mode, the program's permission, the address and the request budget are judged first,
 * then the request waits for its turn, and only then does the GET go out. Both refusals and
 * finished requests write one log row before the reply is built. Those rows are also the budget's
 * only counter, while the pace lives in the context's shared pacing record.
 */
#include "runner_host/fetch.hpp"

#include "errlog/errlog.hpp"
#include "runner_host/net.hpp"
#include "runner_host/permission.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace runner_host::fetch {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A missing key, a value that is not a string and a line that is not an object all give the
// fallback, so odd runner input cannot make the JSON library throw here.
std::string text_or(const json& line, std::string_view key, std::string_view otherwise) {
    const auto found = line.find(key);
    return found != line.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string(otherwise);
}

// Hexadecimal lets a body with any bytes travel in a JSON string, which must be valid UTF-8, at
// twice its size. The byte 0xe9 becomes "e9": the high four bits give 14, the low four give 9.
std::string lower_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte above 0x7f would otherwise be negative and index outside
        // the digits.
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4U];
        out += digits[byte & 0x0fU];
    }
    return out;
}

// The address the request may go out to; fails with why it may not.
common::Result<net::Target> decide(DriveContext& context,
                                   const std::string& url,
                                   const std::string& method,
                                   const config::HostConfig& configuration) {
    if (context.network != "live") {
        return common::fail("this run's network mode is \"{}\"; internet use is off",
                            context.network);
    }
    // Allowed by what the child runs (the copy of its folder), not by what the folder holds now.
    const auto mode =
        context.program_print
            ? permission::mode_for(*context.host, context.manifest, *context.program_print)
            : common::Result<std::string>(std::string("replay"));
    // Without a program print the mode is "replay", and a failed lookup is treated the same way,
    // so uncertainty refuses.
    if (!mode || *mode != "live") {
        return common::fail("this program is no longer allowed to use the internet");
    }
    TC_ASSIGN_OR_RETURN(net::Target target,
                        net::check(url, method, context.manifest.hosts, configuration.fetch));
    // Asked last, so a request with a refused address costs no count query.
    TC_TRY(request_budget(context, configuration.fetch.max_requests));
    return target;
}

// Waits for the request's turn at the run's pace: at least 1 / rate_per_second seconds after the
// run's last request. False when the work's deadline or a stop request came first.
bool wait_for_turn(DriveContext& context, Clock::time_point deadline) {
    const double rate = context.manifest.rate_per_second;
    // Zero, a negative rate and NaN all fail this test and mean no pacing.
    if (!(rate > 0)) {
        return true;
    }
    // Held through the wait, so requests sharing this pacing take their turns one at a time.
    const std::lock_guard hold(context.pacing->mutex);
    if (context.pacing->last_request) {
        const std::chrono::duration<double> interval(1.0 / rate);
        const Clock::duration room = deadline - *context.pacing->last_request;
        // Compared as floating-point seconds before the cast below, so a tiny rate cannot overflow
        // the clock's integer ticks. At rate 0.5 the interval is 2 s; with 1.5 s between the last
        // request and the deadline, this refuses at once instead of sleeping.
        if (interval >= room) {
            return false;
        }
        const Clock::time_point turn =
            *context.pacing->last_request + std::chrono::duration_cast<Clock::duration>(interval);
        if (turn > Clock::now() && context.stop->wait_for_quit_until(turn)) {
            return false;
        }
    }
    // Set only when the turn is granted, so a request that gave up does not delay the next one.
    context.pacing->last_request = Clock::now();
    return true;
}

} // namespace

void log_net(const DriveContext& context,
             const works::WorkRow& work,
             const LoggedRequest& request) {
    auto lease = context.host->pool()->get();
    if (!lease) {
        return;
    }
    // Status and bytes stay null unless the GET brought an answer.
    auto written = (*lease)->exec(
        "INSERT INTO runner_net_log (run_id, runner, work_id, method, url, host, allowed, status, "
        "reason, bytes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        {context.run_id,
         context.manifest.name,
         work.id,
         request.method,
         request.url,
         request.site,
         request.allowed,
         request.status ? door::pg::Param(std::int64_t{*request.status})
                        : door::pg::Param(std::nullopt),
         request.reason,
         request.bytes ? door::pg::Param(*request.bytes) : door::pg::Param(std::nullopt)});
    if (!written) {
        const std::string message = fmt::format(
            "runner {}: net log not written: {}", context.manifest.name, written.failure_text());
        std::fprintf(stderr, "%s\n", message.c_str());
        static_cast<void>(errlog::record_in(errlog::default_dir(), "runner", message));
    }
}

common::Result<void> request_budget(const DriveContext& context, std::uint64_t limit) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
    auto counted = lease->exec("SELECT count(*) FROM runner_net_log WHERE run_id = $1 AND allowed",
                               {context.run_id});
    if (!counted) {
        return common::fail(counted.failure_text());
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t used, counted->int64(0, 0));
    // With a limit of 5, a count of 4 passes and 5 refuses. The sign test keeps a negative count
    // from turning into a huge unsigned one.
    if (used >= 0 && static_cast<std::uint64_t>(used) >= limit) {
        return common::fail("this run has used its {} network requests", limit);
    }
    return common::ok();
}

json handle_fetch(DriveContext& context,
                  const json& line,
                  const works::WorkRow& work,
                  Clock::time_point deadline) {
    const auto found_id = line.find("id");
    // Echoed back unchanged whatever its JSON type, or null when absent.
    const json id = found_id != line.end() ? *found_id : json(nullptr);
    LoggedRequest request;
    request.method = text_or(line, "method", "GET");
    request.url = text_or(line, "url", "");
    // One configuration is held for the whole request, so the address check and the GET use the
    // same settings.
    const std::shared_ptr<const config::HostConfig> configuration = context.host->config();
    const auto split = net::split(request.url);
    request.site = split ? split->site : std::string();
    const auto refuse = [&](std::string reason) {
        // Copied for the log row before the reply moves the text away.
        request.reason = reason;
        log_net(context, work, request);
        return json{{"type", "refused"}, {"id", id}, {"reason", std::move(reason)}};
    };

    auto target = decide(context, request.url, request.method, *configuration);
    if (!target) {
        return refuse(target.failure_text());
    }
    if (!wait_for_turn(context, deadline)) {
        return refuse("the work ended before this request's turn came");
    }
    const auto answer = context.get(*target, configuration->fetch);
    // Set before the answer is examined, so a GET that fails is logged as allowed with its reason
    // and still uses up one request of the budget.
    request.allowed = true;
    if (!answer) {
        return refuse(answer.failure_text());
    }
    request.status = static_cast<std::int32_t>(answer->status);
    request.bytes = static_cast<std::int64_t>(answer->body.size());
    log_net(context, work, request);
    return json{{"type", "fetched"},
                {"id", id},
                {"status", answer->status},
                {"body_hex", lower_hex(answer->body)}};
}

} // namespace runner_host::fetch
