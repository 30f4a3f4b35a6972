/*
 * Carries a run through to its end, pause or failure by handing its pending works, a window at a
 * time, to a sandboxed child process that talks JSON lines over pipes. The drive loop settles
 * works left over from an earlier driver, then reads a window, checks the cost cap and runs the
 * window with a new child. Within a window one work is sent, its answer read and recorded, and
 * then the next is sent, so lines need no matching to works. The database rows hold the run's
 * progress; the stop channel is looked at between windows, between works and while waiting for
 * output.
 */
#include "runner_host/drive.hpp"

#include "common/child_sandbox.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "errlog/errlog.hpp"
#include "runner_host/fetch.hpp"
#include "runner_host/sandbox.hpp"
#include "runner_host/sigpipe_internal.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace runner_host::drive {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often a wait for the runner looks at the run's stop request.
constexpr std::chrono::milliseconds stop_look{20};

// The most characters of runner text printed in one diagnostic.
constexpr std::size_t shown_characters = 300;

// The milliseconds to hand to poll, from 0 to at_most. The cast drops fractions, so with 0.6 ms
// left the result is 0; write_line and Started::end take 0 as the deadline having passed. The
// lower bound matters because a negative timeout would make poll wait without limit.
int millis_until(Clock::time_point deadline, std::chrono::milliseconds at_most) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), at_most).count());
}

// Runner text made safe for a terminal: control characters escaped, cut to a few hundred
// characters, so a runner can neither forge diagnostic lines nor flood them.
std::string shown(std::string_view text) {
    // Escapes are added before the cut, so the limit counts the characters that are printed: a
    // newline costs the four characters \x0a.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
    return errlog::cut(out, shown_characters);
}

// The line is built first and handed over in one fwrite, so a diagnostic from another thread
// cannot land in the middle of it.
void diagnose(const DriveContext& context, std::string_view message) {
    const std::string line = fmt::format("runner {}: {}\n", context.manifest.name, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The diagnostic lines one work may still print: a bucket that refills at the set rate, and a cap
// on the whole work. The first line dropped is said once.
class DiagnosticBudget {
public:
    explicit DiagnosticBudget(const DriveContext& context)
        : context_(context)
        , refilled_(Clock::now()) {}

    // Prints the message if a token is left and the work is under its cap, else drops it. Time
    // since the last call is turned into tokens first, dropped calls included, and the bucket
    // holds at most diagnostics_burst. The notice about dropping takes no token and is not counted
    // in printed_, so a work prints at most max_diagnostics_per_work lines plus that one.
    void say(std::string_view message) {
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        refilled_ = now;
        tokens_ = std::min<double>(diagnostics_burst, tokens_ + seconds * diagnostics_per_second);
        if (printed_ < max_diagnostics_per_work && tokens_ >= 1) {
            tokens_ -= 1;
            ++printed_;
            diagnose(context_, message);
            return;
        }
        if (!dropped_) {
            dropped_ = true;
            diagnose(context_,
                     fmt::format("more diagnostic lines than this program prints for one work "
                                 "(at most {}, {} a second); the rest of this work's are dropped",
                                 max_diagnostics_per_work,
                                 diagnostics_per_second));
        }
    }

private:
    // A reference, so the budget must not outlive the context; read_work makes a new budget for
    // each work.
    const DriveContext& context_;
    Clock::time_point refilled_;
    // The bucket starts full, so a work's first lines come out at once, up to the burst.
    double tokens_ = diagnostics_burst;
    int printed_ = 0;
    bool dropped_ = false;
};

// The size of one line of runner output as a tree, told by one scan of its text that builds
// nothing: its values (each string, number, literal, array and object; member names are not
// values) and whether it nests deeper than max_depth. Exact for JSON; for other text, no fewer
// values than the reader builds before it gives up, which is from the valid start only.
struct LineShape {
    std::size_t values = 0;
    bool too_deep = false;
};

// Walks the text once, keeping a stack of the open containers and the last character that was not
// a space. For {"a":[1,true]} it counts the object, the array, the 1 and the true, which makes 4;
// "a" is skipped as a member name. read_work calls this before parsing, so an oversized line is
// turned down before a tree is built from it.
LineShape shape_of(std::string_view text) {
    LineShape shape;
    // Whether each open container is an object, and whether a member name comes next.
    std::array<bool, max_depth> in_object{};
    std::size_t depth = 0;
    bool name_next = false;
    char previous = '\0';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Spaces skip the update of previous at the end of the loop, so in "[ 1" the 1 still
        // follows a bracket and is counted.
        const char c = text[i];
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            continue;
        case '"':
            // Skips to the closing quote, so brackets and commas inside a string are not taken for
            // structure. A backslash skips the character after it, which keeps \" from ending the
            // string.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                i += text[i] == '\\' ? 1 : 0;
            }
            shape.values += name_next ? 0 : 1;
            name_next = false;
            break;
        case '[':
        case '{':
            // max_depth open containers are allowed and one more is not. Returning here also keeps
            // the write below inside in_object.
            if (depth == in_object.size()) {
                shape.too_deep = true;
                return shape;
            }
            ++shape.values;
            in_object[depth++] = c == '{';
            name_next = c == '{';
            break;
        case ']':
        case '}':
            // Text with more closers than openers, such as "]]", would otherwise wrap the unsigned
            // depth round to a huge index.
            depth -= depth > 0 ? 1 : 0;
            name_next = false;
            break;
        case ',':
            // After a comma a name follows in an object and a value in an array, so the innermost
            // open container decides.
            name_next = depth > 0 && in_object[depth - 1];
            break;
        case ':':
            name_next = false;
            break;
        default:
            // A number or a literal starts where no other token goes on.
            shape.values += previous == '\0' || previous == '[' || previous == ',' ||
                                    previous == ':' || previous == '{'
                                ? 1
                                : 0;
            name_next = false;
            break;
        }
        previous = c;
    }
    return shape;
}

// Whether a string of the value, or a member name, holds U+0000, which no text or JSON value of
// the database can hold.
bool holds_nul(const json& value) {
    // Recurses once per level of nesting. The facts read_work collects come from lines that passed
    // the max_depth check, which bounds the recursion for them.
    if (value.is_string()) {
        return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    }
    if (value.is_object()) {
        for (const auto& member : value.items()) {
            if (member.key().find('\0') != std::string::npos || holds_nul(member.value())) {
                return true;
            }
        }
        return false;
    }
    return value.is_array() && std::any_of(value.begin(), value.end(), [](const json& element) {
               return holds_nul(element);
           });
}

// Reads the whole text as a number or gives none: "1.5" is 1.5, while "1.5x" and the empty text
// give none. The copy is needed because strtod wants a terminating zero, which a string_view does
// not promise.
std::optional<double> as_double(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

// The shortest decimal text that reads back as the same double, so an amount passed to the
// database as text and cast to float8 there does not change.
std::string float_text(double value) {
    return fmt::format("{}", value);
}

// A missing member, a null and a member of another type all come back as an empty string, so a
// caller cannot tell them from an empty text.
std::string text_or_empty(const json& line, std::string_view key) {
    const auto found = line.find(key);
    return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Expects the columns done, failed and total in that order in row 0, as the RETURNING lists of
// record_on and settle_lost give them. A column that cannot be read leaves that figure at its
// default.
void send_progress(DriveContext& context, const door::pg::Rows& counters) {
    records::Progress progress{.run_id = context.run_id};
    if (auto done = counters.int64(0, 0)) {
        progress.done = *done;
    }
    if (auto failed = counters.int64(0, 1)) {
        progress.failed = *failed;
    }
    if (auto total = counters.int64(0, 2)) {
        progress.total = *total;
    }
    context.progress.send(records::to_json(progress));
}

// Why a fact of a done answer cannot be staged, or none.
std::optional<std::string>
fact_refusal(const DriveContext& context, const works::WorkRow& work, const json& fact) {
    // The checks run in a fixed order and the first that fails gives the reason. A field that is
    // missing or not a string becomes the empty name, which passes only if adds lists it.
    const std::string field = text_or_empty(fact, "field");
    const auto& adds = context.manifest.adds;
    if (std::find(adds.begin(), adds.end(), field) == adds.end()) {
        return fmt::format("fact for field \"{}\", which the program does not declare in adds",
                           field);
    }
    // Rows are staged under the id of the work that was sent, so a fact that names another work
    // would be filed under the wrong one if it got through.
    if (text_or_empty(fact, "work_id") != work.id) {
        return std::string("a fact named another work");
    }
    const auto reference = fact.find("reference");
    if (reference == fact.end() || !reference->is_string() ||
        common::trimmed(reference->get<std::string>()).empty()) {
        return fmt::format("fact for \"{}\" without a reference", field);
    }
    // Presence is what counts here: a fact with "value": null passes and is staged as a JSON null.
    if (!fact.contains("value")) {
        return fmt::format("fact for \"{}\" with no value", field);
    }
    return std::nullopt;
}

const std::string run_returning = fmt::format("RETURNING {}", records::run_columns);

// Turns the result of an UPDATE on one run id into the run. Zero rows means that no run has that
// id, which is reported as a failure and not as an empty run.
common::Result<records::RunnerRun> run_of(door::pg::Result<door::pg::Rows> rows) {
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    if (rows->row_count() != 1) {
        return common::fail("the run row is missing");
    }
    return records::row_to_run(*rows, 0);
}

// The result is dropped on purpose: this is called when ending a run has already gone wrong, and
// there is no further place to report to.
void log_error(const std::string& message) {
    static_cast<void>(errlog::record_in(errlog::default_dir(), "runner", message));
}

// The runner child of one window with its pipes; the child is killed and reaped, and its scratch
// folder removed, when this goes, whatever way the window ends.
struct Started {
    // The moved and copied forms are deleted below, so one object owns the child and the kill in
    // the destructor runs once for it.
    sandbox::Sandboxed sandboxed;
    common::UniqueFd input;
    std::optional<LineReader> output;
    std::shared_ptr<ChildSlot> slot;

    Started(sandbox::Sandboxed started, std::shared_ptr<ChildSlot> child_slot)
        : sandboxed(std::move(started))
        , slot(std::move(child_slot)) {}

    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    Started(Started&&) = delete;
    Started& operator=(Started&&) = delete;

    // Both pipes are closed first, then the child is killed, and the slot is cleared last. This
    // body runs before the members are destroyed, so the slot has let go of the child's pidfd by
    // the time sandboxed goes.
    ~Started() {
        input.reset();
        output.reset();
        static_cast<void>(sandboxed.child.kill());
        slot->clear();
    }

    // The end line, then the child's input closed and at most end_grace for it to exit.
    void end() {
        // Writing this line may use up to end_grace on its own when the pipe is full. The wait for
        // the exit gets a fresh end_grace, so the whole call can take about twice that.
        write_line(input.get(), json{{"type", "end"}}, Clock::now() + end_grace);
        input.reset();
        const auto deadline = Clock::now() + end_grace;
        while (true) {
            // Returns when the child has exited and also when its state cannot be read; in either
            // case the destructor finishes the job.
            auto exited = sandboxed.child.try_wait();
            if (!exited || exited->has_value()) {
                return;
            }
            // A pidfd becomes readable when its process exits, so poll wakes at once and the loop
            // need not spin. The wait goes in slices of at most a second.
            pollfd ended{.fd = sandboxed.child.pidfd(), .events = POLLIN, .revents = 0};
            const int wait = millis_until(deadline, std::chrono::milliseconds(1000));
            if (wait == 0) {
                return;
            }
            ::poll(&ended, 1, wait);
        }
    }
};

// How the loop in drive ended, which picks the closing database writes. A reached cost cap ends as
// pause, just like a pause request; stop is the host quitting and writes nothing.
enum class Outcome {
    finished,
    pause,
    stop,
    failure,
};

} // namespace

// Finds the order whose stored name equals the text in the context. A run with no order and one
// with an unknown name both give none.
std::optional<records::Order> order_of(const DriveContext& context) {
    if (!context.order) {
        return std::nullopt;
    }
    for (const records::Order order : {records::Order::title,
                                       records::Order::artist,
                                       records::Order::date,
                                       records::Order::changed}) {
        if (records::stored_name(order) == *context.order) {
            return order;
        }
    }
    return std::nullopt;
}

LineReader::LineReader(common::UniqueFd output)
    : output_(std::move(output)) {}

// Gives one line, or the reason there is none. Each round looks at the stop request, then at the
// buffer, then at the end of output, and at the deadline only after those, so a complete line
// already in the buffer is handed out even when the deadline has passed. The text is copied out
// because later reads shift the buffer.
LineReader::Next LineReader::next(Clock::time_point deadline, const StopChannel& stop) {
    using Kind = Next::Kind;
    // Where the search for a newline goes on. After a read it is set to the old end of the buffer,
    // so a long line arriving in many chunks is not scanned from its start each time.
    std::size_t searched = start_;
    while (true) {
        // Looked at first: when the host quits its children it asks them to stop before it kills
        // them, so the end of output that follows never fails the work under way.
        if (stop.current() != Stop::go) {
            return {Kind::stopped, {}};
        }
        const std::size_t feed = buffer_.find('\n', searched);
        // Once output has ended, leftover bytes with no newline count as a last line; the call
        // after that reports the end.
        if (feed != std::string::npos || (ended_ && start_ < buffer_.size())) {
            const std::size_t stop_at = feed != std::string::npos ? feed : buffer_.size();
            std::string_view line(buffer_.data() + start_, stop_at - start_);
            start_ = feed != std::string::npos ? feed + 1 : buffer_.size();
            // Catches a long line whose newline came in the same chunk that took it past the
            // limit, which the check on the unfinished line below does not see.
            if (line.size() > max_line_bytes) {
                return {Kind::error, fmt::format("a line is longer than {} bytes", max_line_bytes)};
            }
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (!common::is_utf8(line, common::Nul::text)) {
                return {Kind::error, "stream did not contain valid UTF-8"};
            }
            return {Kind::line, std::string(line)};
        }
        if (ended_) {
            return {Kind::end, {}};
        }
        // Gives up on a line with no newline yet. Because this comes before each read, the unread
        // part of the buffer never holds more than max_line_bytes plus one chunk.
        if (buffer_.size() - start_ > max_line_bytes) {
            return {Kind::error, fmt::format("a line is longer than {} bytes", max_line_bytes)};
        }
        if (Clock::now() >= deadline) {
            return {Kind::timed_out, {}};
        }
        pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
        // The wait is cut into slices of stop_look, so a pause or quit is noticed within about 20
        // ms even when the program is silent for minutes.
        const int polled = ::poll(&ready, 1, millis_until(deadline, stop_look));
        if (polled < 0 && errno != EINTR) {
            return {Kind::error, common::errno_text(errno)};
        }
        // Covers both a slice that ran out and a signal; going round again checks the stop request
        // and the deadline.
        if (polled <= 0) {
            continue;
        }
        // Bytes already handed out are removed here, once per read, and not after each line, so a
        // chunk holding many short lines is shifted once.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        searched = buffer_.size();
        std::array<char, 65536> chunk{};
        const ssize_t got = ::read(output_.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return {Kind::error, common::errno_text(errno)};
        }
        if (got == 0) {
            ended_ = true;
            searched = 0;
            continue;
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// Sends one JSON line, and gives up without a word when the pipe is closed, fails or stays full
// until the deadline. Callers learn of it from the output side, where the program ends or does not
// answer. The input must be non-blocking, or write itself could wait past the deadline.
void write_line(int input, const json& message, Clock::time_point deadline) {
    if (input < 0) {
        return;
    }
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
    // would throw. A newline inside a string is dumped as \n, so the message stays on one line.
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
    // process. While this is held the write fails with EPIPE instead and falls to the return at
    // the end of the loop.
    const detail::SigpipeHeld held;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t put = ::write(input, line.data() + written, line.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // The pipe is full. The deadline is looked at only here, so a program that keeps reading
        // gets its whole line.
        if (put < 0 && errno == EAGAIN) {
            pollfd ready{.fd = input, .events = POLLOUT, .revents = 0};
            const int wait = millis_until(deadline, std::chrono::milliseconds(1000));
            if (wait == 0) {
                return;
            }
            ::poll(&ready, 1, wait);
            continue;
        }
        return;
    }
}

std::optional<Answered>
read_work(DriveContext& context, const works::WorkRow& work, LineReader& output, int input) {
    // One deadline covers the whole work: its facts, the lines that are ignored and the time spent
    // on fetches all count against it.
    const auto deadline = Clock::now() + context.work_time_limit;
    Answered answered;
    DiagnosticBudget diagnostics(context);
    std::size_t answer_bytes = 0;
    std::size_t answer_values = 0;
    // Nothing a work sent is stored when it has no answer: its facts are left here, not copied into
    // what is returned (an answer cut off at its limit holds megabytes).
    const auto no_answer = [&](std::string reason) {
        Answered none;
        none.reason = std::move(reason);
        none.no_answer = true;
        // The flag is copied because run_window uses it to tell a program that ended from one that
        // was slow or unreadable.
        none.ended = answered.ended;
        return none;
    };
    while (true) {
        LineReader::Next next = output.next(deadline, *context.stop);
        switch (next.kind) {
        case LineReader::Next::Kind::stopped:
            // No value means the run was asked to halt, which is not the work's failure: the
            // caller records nothing and the work stays pending.
            return std::nullopt;
        case LineReader::Next::Kind::timed_out:
            return no_answer("no answer from the program before the work timed out");
        case LineReader::Next::Kind::end:
            // Must be set before no_answer is called, since that copies the flag from here.
            answered.ended = true;
            return no_answer("the program ended before answering");
        case LineReader::Next::Kind::error:
            return no_answer(fmt::format("the program's answer could not be read: {}", next.text));
        case LineReader::Next::Kind::line:
            break;
        }
        const std::string& text = next.text;
        if (common::trimmed(text).empty()) {
            continue;
        }
        const LineShape shape = shape_of(text);
        // A line that is nested too deep or is not JSON costs a diagnostic and the reading goes
        // on, so stray output does not fail a work.
        if (shape.too_deep) {
            diagnostics.say(fmt::format(
                "unreadable line (nested deeper than {} levels): {}", max_depth, shown(text)));
            continue;
        }
        // Unlike a line that is merely unreadable, one with too many values ends the work,
        // whatever its type turns out to be. The facts are also summed against the same limit
        // further down.
        if (shape.values > max_answer_values) {
            return no_answer(fmt::format(
                "the program's answer could not be read: a line holds more than {} values",
                max_answer_values));
        }
        // The false turns exceptions off: bad text comes back as a discarded value, which the next
        // check looks for.
        json line = json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            diagnostics.say(fmt::format("unreadable line (not JSON): {}", shown(text)));
            continue;
        }
        const json* type = nullptr;
        if (line.is_object()) {
            if (const auto found = line.find("type"); found != line.end() && found->is_string()) {
                type = &*found;
            }
        }
        const std::string kind = type ? type->get<std::string>() : std::string();
        if (type && kind == "fact") {
            // Checked before the fact is added, so exactly max_facts_per_work are accepted and the
            // next one fails the work.
            if (answered.facts.size() >= max_facts_per_work) {
                return no_answer(fmt::format(
                    "the program's answer could not be read: more than {} facts for one work",
                    max_facts_per_work));
            }
            // Counts the text of the fact lines, so many facts that each pass the limit on a line
            // still cannot pile up without bound.
            answer_bytes += text.size();
            if (answer_bytes > max_answer_bytes) {
                return no_answer(fmt::format("the program's answer could not be read: the facts "
                                             "for one work are larger than {} bytes",
                                             max_answer_bytes));
            }
            answer_values += shape.values;
            if (answer_values > max_answer_values) {
                return no_answer(fmt::format("the program's answer could not be read: the facts "
                                             "for one work hold more than {} values",
                                             max_answer_values));
            }
            answered.facts.push_back(std::move(line));
        } else if (type && (kind == "done" || kind == "fail")) {
            if (records::reported_spend(line)) {
                // Adding 0.0 turns -0.0 into 0.0 and leaves other amounts as they are. The amount
                // is taken from a fail line as well as from a done line.
                answered.spent_usd = line["spent_usd"].get<double>() + 0.0;
            }
            answered.done = kind == "done";
            if (!answered.done) {
                const auto reason = line.find("reason");
                answered.reason = reason != line.end() && reason->is_string()
                                      ? reason->get<std::string>()
                                      : std::string("no reason given");
            }
            return answered;
        } else if (type && kind == "fetch") {
            // The request is answered before the next line is read, under the work's own deadline,
            // so the program may ask many times without gaining time.
            write_line(input, fetch::handle_fetch(context, line, work, deadline), deadline);
        } else if (type && kind == "log") {
            diagnostics.say(shown(text_or_empty(line, "message")));
        } else {
            diagnostics.say(type ? fmt::format("ignored a line of type Some(\"{}\")", shown(kind))
                                 : std::string("ignored a line of type None"));
        }
    }
}

namespace {

common::Result<void> record_on(DriveContext& context,
                               door::pg::Connection& connection,
                               const works::WorkRow& work,
                               const Answered& answered) {
    // Decides between done and failed, then writes everything in one statement. A work is done
    // only if the program said so and no fact is refused: with five facts and a bad third, none of
    // the five is staged and the third gives the reason.
    bool done = answered.done && !answered.no_answer;
    std::optional<std::string> reason;
    if (done) {
        for (const json& fact : answered.facts) {
            if (auto refused = fact_refusal(context, work, fact)) {
                done = false;
                reason = std::move(refused);
                break;
            }
        }
    } else {
        reason = answered.reason;
    }
    if (done && std::any_of(answered.facts.begin(), answered.facts.end(), [](const json& fact) {
            return holds_nul(fact);
        })) {
        done = false;
        reason = std::string(unstorable_text);
    }
    // Stays an empty array for a failed work, so the same statement serves both cases and simply
    // inserts no facts.
    json staged = json::array();
    if (done) {
        for (const json& fact : answered.facts) {
            const auto confidence = fact.find("confidence");
            staged.push_back(json{{"field", text_or_empty(fact, "field")},
                                  {"value", fact["value"]},
                                  {"reference", text_or_empty(fact, "reference")},
                                  {"confidence",
                                   confidence != fact.end() && confidence->is_string()
                                       ? confidence->get<std::string>()
                                       : std::string("unverified")}});
        }
    }
    // A reported amount is taken first. Without one, a paid program's answer is charged the
    // declared price, even when the answer was a failure: at a price of 0.02, a fail line with no
    // amount records 0.02 with reported false. A work with no answer gets no spend row here.
    const double price = context.manifest.cost_per_work_usd;
    std::optional<std::string> spent;
    bool reported = false;
    if (answered.spent_usd) {
        spent = float_text(*answered.spent_usd);
        reported = true;
    } else if (price > 0 && !answered.no_answer) {
        spent = float_text(price);
    }

    // One statement, so one transaction and one round trip: the facts in arrival order, numbered
    // after the set's last row; the item; the spend (the first amount recorded for a work stands);
    // the run's counters. The commit does not wait for the disk (synchronous_commit is set for this
    // transaction only): a machine that fails within a moment of it may lose the work's answer
    // whole, and the work then stays pending (run again) or keeps its "sent" mark (failed as lost,
    // and charged); nothing is half-recorded.
    const auto settle = [&] {
        // With 7 as the set's highest n, three facts become rows 8, 9 and 10; an empty set starts
        // at 1. A finished work is stored with a null reason, which also clears the sent mark that
        // run_window put there.
        return connection.exec(
            R"sql(WITH base AS (
    SELECT COALESCE(MAX(n), 0) AS n FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1::uuid
), facts AS (
    INSERT INTO trezzolane_workspace.staged_set_rows
        (set_id, n, op, work_id, field, value, source_type, layer, reference, confidence)
    SELECT $1::uuid, base.n + f.ord, 'fact', $2::uuid, f.e ->> 'field', f.e -> 'value', $3, $4,
           f.e ->> 'reference', f.e ->> 'confidence'
    FROM jsonb_array_elements($5::jsonb) WITH ORDINALITY AS f(e, ord) CROSS JOIN base
), item AS (
    UPDATE runner_run_items SET state = $7, reason = $8 WHERE run_id = $6::uuid AND work_id = $2::uuid
), spend AS (
    INSERT INTO runner_spend (run_id, work_id, spent_usd, reported)
    SELECT $6::uuid, $2::uuid, $9::float8, $10::boolean WHERE $9::float8 IS NOT NULL
    ON CONFLICT (run_id, work_id) DO NOTHING
)
UPDATE runner_runs SET done = done + $11::bigint, failed = failed + $12::bigint
WHERE id = $6::uuid AND set_config('synchronous_commit', 'off', true) IS NOT NULL
RETURNING done, failed, total)sql",
            {context.set_id,
             work.id,
             context.manifest.origin,
             context.manifest.name,
             staged.dump(-1, ' ', false, json::error_handler_t::replace),
             context.run_id,
             done ? "done" : "failed",
             done ? std::nullopt : reason,
             spent,
             reported,
             std::int64_t{done ? 1 : 0},
             std::int64_t{done ? 0 : 1}});
    };
    auto counters = settle();
    // An answer the database refuses as data (a text it cannot hold, a value past its limits) is
    // that work's failure alone; the run goes on.
    if (!counters && done && counters.error().from_server() &&
        (counters.error().sqlstate.starts_with("22") ||
         counters.error().sqlstate.starts_with("54"))) {
        // SQLSTATE classes 22 and 54 are data exceptions and exceeded program limits. The first
        // try was a single statement and left nothing behind, so running it again counts the work
        // once, now as failed and without facts. The spend is sent unchanged. The reason must be
        // built before counters is assigned again, because it quotes the first error.
        done = false;
        reason = fmt::format("the collection could not store the program's answer: {}",
                             counters.failure_text());
        staged = json::array();
        counters = settle();
    }
    if (!counters) {
        return common::fail(counters.failure_text());
    }
    // When the run's row is gone there are no counters to show, and the call still succeeds.
    if (counters->row_count() == 1) {
        send_progress(context, *counters);
    }
    return common::ok();
}

} // namespace

common::Result<void>
record(DriveContext& context, const works::WorkRow& work, const Answered& answered) {
    // Takes a connection of its own for callers that hold none. run_window calls record_on
    // directly, so that recording and the cap check after it share one lease.
    TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
    return record_on(context, *lease, work, answered);
}

common::Result<records::RunnerRun> set_run_state(DriveContext& context,
                                                 std::string_view state,
                                                 const std::optional<std::string>& reason) {
    // Sets the run's state, and stamps finished_at for ready, stopped and failed but not for
    // paused. With a reason, the works still pending are failed with that text; without one they
    // stay pending, which is what lets a paused run be carried on.
    TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
    auto updated =
        lease->exec("UPDATE runner_runs SET state = $2, finished_at = CASE WHEN $2 IN "
                    "('ready','stopped','failed') THEN now() ELSE finished_at END WHERE id = $1 " +
                        run_returning,
                    {context.run_id, state});
    if (!updated) {
        return common::fail(updated.failure_text());
    }
    if (reason) {
        auto failed = lease->exec("UPDATE runner_run_items SET state = 'failed', reason = $2 "
                                  "WHERE run_id = $1 AND state = 'pending'",
                                  {context.run_id, *reason});
        if (!failed) {
            return common::fail(failed.failure_text());
        }
    }
    return run_of(std::move(updated));
}

// Tells whether the run must not send another work, from the costs row and the spend recorded so
// far. A run with no costs row is held back if its program has a price and goes on if it is free.
common::Result<bool> cap_reached(DriveContext& context, door::pg::Connection& connection) {
    const double price = context.manifest.cost_per_work_usd;
    auto read = connection.exec(
        "SELECT EXISTS (SELECT 1 FROM runner_run_costs WHERE run_id = $1), (SELECT cost_cap_usd "
        "FROM runner_run_costs WHERE run_id = $1), COALESCE(sum(spent_usd), 0)::float8, "
        "COALESCE(max(spent_usd), 0)::float8 FROM runner_spend WHERE run_id = $1",
        {context.run_id});
    if (!read) {
        return common::fail(read.failure_text());
    }
    if (read->text(0, 0) != "t") {
        return price > 0;
    }
    // A null cap means no limit. A cap that cannot be read as a number counts as 0, which holds a
    // paid program back.
    const double cap = read->is_null(0, 1) ? std::numeric_limits<double>::infinity()
                                           : as_double(read->text(0, 1)).value_or(0.0);
    const double spent = as_double(read->text(0, 2)).value_or(0.0);
    const double largest = as_double(read->text(0, 3)).value_or(0.0);
    // True if one work cost more than the declared price, if the next would pass the cap, or if
    // the cap is used up. With a cap of 1.00 and a price of 0.30, 0.60 spent allows another work
    // and 0.90 does not. The small margins absorb rounding: 0.2 + 0.1 gives 0.30000000000000004,
    // which must still fit a cap of 0.3. The test for spent > 0 lets a free program run under a
    // cap of 0.
    return largest > price + 5e-7 || (price > 0 && spent + price > cap + 1e-9) ||
           (spent > 0 && spent >= cap - 1e-9);
}

// Starts one child, feeds it the works of the window in order and records each answer. The result
// is true only when the program's output ended before it answered the first work; drive counts
// such windows. Works that were not reached stay pending for a later window.
common::Result<bool> run_window(DriveContext& context, const std::vector<works::WorkRow>& window) {
    const std::shared_ptr<const config::HostConfig> configuration = context.host->config();
    std::vector<json> fields;
    {
        // Given back before the runner starts: a window may wait long on its runner.
        TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
        // One entry per work in the order of the window: the loop below takes fields[i] for
        // window[i].
        TC_ASSIGN_OR_RETURN(fields, works::fields_in_use(*lease, window, context.manifest.reads));
    }
    const std::vector<std::filesystem::path> pictures =
        context.manifest.needs_picture ? works::picture_files(configuration->picture_roots, window)
                                       : std::vector<std::filesystem::path>();
    const std::filesystem::path fixtures = context.manifest.folder / "fixtures";
    // The child may take as much CPU time as its works' time limits add up to: one process busy on
    // every work the whole time, but no more, however many threads it runs.
    const auto cpu_time = std::chrono::ceil<std::chrono::seconds>(
        context.work_time_limit * static_cast<std::int64_t>(window.size()));
    // A live run's child runs a copy of its folder, whose fingerprint its requests are allowed by.
    const bool live = context.network == "live";
    // Cleared before the start, so that if the start fails no fingerprint of an earlier child is
    // left standing; it is set again before this child gets its first line.
    context.program_print.reset();
    TC_ASSIGN_OR_RETURN(sandbox::Sandboxed sandboxed,
                        sandbox::spawn_sandboxed(context.host->python(),
                                                 context.manifest,
                                                 pictures,
                                                 cpu_time,
                                                 live ? sandbox::Program::fingerprinted_copy
                                                      : sandbox::Program::folder));
    context.program_print = sandboxed.fingerprint;
    // Must come before the move into Started on the next line, which takes sandboxed away. From
    // then on each way out of this function, early failures included, goes through the destructor
    // that kills the child.
    context.child->hold(sandboxed.child.pidfd());
    Started started(std::move(sandboxed), context.child);
    started.input = started.sandboxed.child.take_stdin();
    if (!started.input.valid()) {
        return common::fail("the program was started with no stdin");
    }
    common::UniqueFd output = started.sandboxed.child.take_stdout();
    if (!output.valid()) {
        return common::fail("the program was started with no stdout");
    }
    started.output.emplace(std::move(output));
    ::fcntl(started.input.get(), F_SETFL, ::fcntl(started.input.get(), F_GETFL) | O_NONBLOCK);

    // Sent once per child, before any work. A line that could not be written is not noticed here;
    // the first work then gets no answer.
    write_line(
        started.input.get(),
        json{{"type", "start"},
             {"run_id", context.run_id},
             {"network", context.network},
             {"replay_dir", live ? json(nullptr) : json(common::repaired_utf8(fixtures.string()))},
             {"settings", json::object()}},
        Clock::now() + context.work_time_limit);

    const bool paid = context.manifest.cost_per_work_usd > 0;
    bool ended_at_once = false;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const works::WorkRow& work = window[i];
        if (context.stop->current() != Stop::go) {
            break;
        }
        // The first work is left out because drive asked cap_reached just before this call. The
        // lease ends with this block and is not held while the program works.
        if (i > 0 && paid) {
            TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
            TC_ASSIGN_OR_RETURN(const bool reached, cap_reached(context, *lease));
            if (reached) {
                break;
            }
        }
        json work_record{{"id", work.id}, {"source", work.source}, {"source_id", work.source_id}};
        work_record["fields"] = std::move(fields[i]);
        if (context.manifest.needs_picture) {
            if (auto picture = works::picture_file(configuration->picture_roots, work)) {
                work_record["picture"] = common::repaired_utf8(picture->string());
            }
        }
        // The mark is committed before the work is sent. If this process dies before the answer is
        // recorded, the work is still pending but marked, and settle_lost then fails and charges
        // it instead of letting a paid work be sent twice. Marking after sending would leave a gap
        // in which that is lost.
        if (paid) {
            TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
            auto marked = lease->exec(
                "UPDATE runner_run_items SET reason = $3 WHERE run_id = $1 AND work_id = $2",
                {context.run_id, work.id, sent_mark});
            if (!marked) {
                return common::fail(marked.failure_text());
            }
        }
        write_line(started.input.get(),
                   json{{"type", "work"}, {"work", std::move(work_record)}},
                   Clock::now() + context.work_time_limit);
        const std::optional<Answered> answer =
            read_work(context, work, *started.output, started.input.get());
        // The run was asked to halt while this work was under way. The work stays pending, and a
        // paid one keeps its sent mark, so the next driver's settle_lost counts it as lost.
        if (!answer) {
            break;
        }
        TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
        TC_TRY(record_on(context, *lease, work, *answer));
        // The child is given up after a work without an answer. A late done line carries no work
        // id that is checked here, so it would be taken for the next work's answer.
        if (answer->no_answer) {
            // Only the end of output on the first work counts; a timeout or an unreadable line
            // there does not.
            ended_at_once = i == 0 && answer->ended;
            break;
        }
        // Asked for free programs too, since they may report an amount. It uses the lease that
        // just recorded the spend, so this work's cost is in the sum.
        TC_ASSIGN_OR_RETURN(const bool reached, cap_reached(context, *lease));
        if (reached) {
            break;
        }
    }
    // Reached by each break of the loop as well, so a halted window also gets the end line and its
    // grace. Error returns skip it and the child is killed at once.
    started.end();
    return ended_at_once;
}

// Fails the works an earlier driver sent but did not record, and charges them the declared price,
// as the program may have done the work. Items, spend and the run's counter change in one
// transaction, so a work is not failed without its charge.
common::Result<void> settle_lost(DriveContext& context) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
    auto transaction = lease->begin();
    if (!transaction) {
        return common::fail(transaction.failure_text());
    }
    auto lost = lease->exec("UPDATE runner_run_items SET state = 'failed', reason = $3 WHERE "
                            "run_id = $1 AND state = 'pending' AND reason = $2 RETURNING work_id",
                            {context.run_id, sent_mark, lost_reason});
    if (!lost) {
        return common::fail(lost.failure_text());
    }
    // Nothing was lost, the usual case: there is nothing to commit and no progress to tell.
    if (lost->row_count() == 0) {
        return common::ok();
    }
    for (int row = 0; row < lost->row_count(); ++row) {
        // An amount already recorded for the work stands, because the conflict clause keeps the
        // first row.
        auto charged = lease->exec(
            "INSERT INTO runner_spend (run_id, work_id, spent_usd, reported) VALUES ($1, $2, "
            "$3::float8, false) ON CONFLICT (run_id, work_id) DO NOTHING",
            {context.run_id,
             std::string(lost->text(row, 0)),
             float_text(context.manifest.cost_per_work_usd)});
        if (!charged) {
            return common::fail(charged.failure_text());
        }
    }
    // Raises the counter by the number of works just failed, keeping done and failed in step with
    // the items.
    auto counters = lease->exec(
        "UPDATE runner_runs SET failed = failed + $2 WHERE id = $1 RETURNING done, failed, total",
        {context.run_id, std::int64_t{lost->row_count()}});
    if (!counters) {
        return common::fail(counters.failure_text());
    }
    auto committed = transaction->commit();
    if (!committed) {
        return common::fail(committed.failure_text());
    }
    // Sent only after the commit, so the figures shown are ones the database has kept.
    if (counters->row_count() == 1) {
        send_progress(context, *counters);
    }
    return common::ok();
}

// Seals the set and then closes the run; the order matters, as the second statement reads the
// set's state. Only a set still filling is made ready. If it was discarded meanwhile, the first
// statement changes no row and the run ends as stopped instead of ready.
common::Result<records::RunnerRun> finish_ready(DriveContext& context) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, context.host->pool()->get());
    auto ready = lease->exec(
        "UPDATE trezzolane_workspace.staged_sets SET state = 'ready', digest = "
        "trezzolane_workspace.staged_set_digest($1) WHERE set_id = $1 AND state = 'filling'",
        {context.set_id});
    if (!ready) {
        return common::fail(ready.failure_text());
    }
    return run_of(lease->exec(
        "UPDATE runner_runs SET finished_at = now(), state = CASE WHEN EXISTS (SELECT 1 FROM "
        "trezzolane_workspace.staged_sets s WHERE s.set_id = runner_runs.set_id AND s.state = "
        "'ready') THEN 'ready' ELSE 'stopped' END WHERE id = $1 " +
            run_returning,
        {context.run_id}));
}

// Runs windows until no work is pending, a halt is asked for, the cap is reached or a step fails,
// and then writes the closing state. It returns nothing: failures end up in the run's state, the
// works' reasons or the error log.
void drive(DriveContext& context) {
    if (const common::child_sandbox::Grouping& grouping = common::child_sandbox::grouping();
        !grouping.grouped) {
        diagnose(context,
                 fmt::format("the sandbox's processes cannot be held in one control group here "
                             "({}); each is limited on its own, and memory files and System V "
                             "shared memory are refused",
                             shown(grouping.cause)));
    }
    Outcome outcome = Outcome::finished;
    std::string failure;
    const auto fail_with = [&](std::string text) {
        outcome = Outcome::failure;
        failure = std::move(text);
    };
    // Must come before the first window is read, since a lost work is still pending and could be
    // picked and sent a second time. A failure here skips the loop altogether.
    if (auto settled = settle_lost(context); !settled) {
        fail_with(settled.failure_text());
    }
    const std::optional<records::Order> order = order_of(context);
    // Windows in a row whose program ended before answering its first work, from the run's start;
    // -1 once a window went otherwise.
    int endings = 0;
    while (outcome != Outcome::failure) {
        const Stop request = context.stop->current();
        if (request == Stop::pause) {
            outcome = Outcome::pause;
            break;
        }
        if (request == Stop::quit) {
            outcome = Outcome::stop;
            break;
        }
        std::vector<works::WorkRow> window;
        {
            // The lease lives in this inner block, so it is back in the pool before run_window
            // takes its own.
            auto lease = context.host->pool()->get();
            if (!lease) {
                fail_with(lease.failure_text());
                break;
            }
            auto read = works::pending_window(**lease, context.run_id, order, window_size);
            if (!read) {
                fail_with(read.failure_text());
                break;
            }
            window = std::move(*read);
            // Looked at before the cap, so a run whose last work used up the money finishes and is
            // not paused with nothing left to do.
            if (window.empty()) {
                outcome = Outcome::finished;
                break;
            }
            auto reached = cap_reached(context, **lease);
            if (!reached) {
                fail_with(reached.failure_text());
                break;
            }
            if (*reached) {
                outcome = Outcome::pause;
                break;
            }
        }
        auto ended = run_window(context, window);
        if (!ended) {
            fail_with(ended.failure_text());
            break;
        }
        // Two windows that end at once make it 1 and then 2; any other window makes it -1, and it
        // stays there for the rest of this driver. A program that has got past its first work once
        // is therefore not failed by this count.
        endings = *ended && endings >= 0 ? endings + 1 : -1;
        if (endings >= max_endings_before_answer) {
            fail_with(std::string(kept_failing_text));
        }
    }

    // Each write here is tried and a failure is logged, as no caller is left to tell.
    switch (outcome) {
    case Outcome::failure: {
        if (auto set = set_run_state(context, "failed", failure); !set) {
            log_error(fmt::format("run {} not set failed: {}", context.run_id, set.failure_text()));
        }
        // Goes on to the set even when the run's state could not be written, so one failure does
        // not keep the other step from being tried.
        auto lease = context.host->pool()->get();
        if (!lease) {
            log_error(
                fmt::format("run {} set not discarded: {}", context.run_id, lease.failure_text()));
            break;
        }
        // Sets in any other state are left as they are.
        auto discarded = (*lease)->exec(
            "UPDATE trezzolane_workspace.staged_sets SET state = 'discarded' WHERE set_id = $1 AND "
            "state IN ('filling','ready')",
            {context.set_id});
        if (!discarded) {
            log_error(fmt::format(
                "run {} set not discarded: {}", context.run_id, discarded.failure_text()));
        }
        break;
    }
    case Outcome::pause:
        if (auto set = set_run_state(context, "paused", std::nullopt); !set) {
            log_error(fmt::format("run {} not set paused: {}", context.run_id, set.failure_text()));
        }
        break;
    // The host is quitting: the run's row is left as it stands and its unsent works stay pending.
    case Outcome::stop:
        break;
    case Outcome::finished:
        // If sealing the set or closing the run fails, the run is marked failed so that it does
        // not look as if it were still going.
        if (auto finished = finish_ready(context); !finished) {
            if (auto set = set_run_state(context, "failed", finished.failure_text()); !set) {
                log_error(
                    fmt::format("run {} not set failed: {}", context.run_id, set.failure_text()));
            }
        }
        break;
    }
}

} // namespace runner_host::drive
