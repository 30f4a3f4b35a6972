#pragma once

// The run driver: a run's pending works taken in windows of at most 200, each window handed to one
// sandboxed runner child that answers work by work over JSON lines, every answer recorded into the
// run's staged set (runners never write the collection), with pause and stop requests and the
// run's cost cap honoured between works. When no pending work is left the set is made ready for
// review with its digest.

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "door/pg.hpp"
#include "runner_host/host.hpp"
#include "runner_host/records.hpp"
#include "runner_host/works.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner_host::drive {

// The most works one runner child is given.
inline constexpr std::int64_t window_size = 200;
// Runner output is untrusted: the longest line read, the deepest nesting of one line and the most
// facts one work may carry.
inline constexpr std::size_t max_line_bytes = std::size_t{1} << 20;
inline constexpr int max_depth = 64;
inline constexpr std::size_t max_facts_per_work = 1000;
// The most bytes of fact lines one work's answer may carry, so one work cannot take the program's
// memory.
inline constexpr std::size_t max_answer_bytes = std::size_t{8} << 20;
// The most JSON values (every number, string, array, object and the like counts one) one line may
// hold, and the fact lines of one work together: each line is counted before it is parsed, so no
// answer becomes a large tree in the program's memory however its bytes are spent.
inline constexpr std::size_t max_answer_values = 100'000;
// A runner's diagnostic lines (its log lines and the lines the host could not use) reach this
// program's standard error at most this many per work, and no faster than the rate: a burst of
// this many, then this many a second.
inline constexpr int max_diagnostics_per_work = 100;
inline constexpr int diagnostics_burst = 20;
inline constexpr int diagnostics_per_second = 5;
// A run whose program ended before answering the first work of this many windows in a row, from
// the run's start, stops as failed with kept_failing_text.
inline constexpr int max_endings_before_answer = 3;
// How long a child has to exit after the end line before it is killed.
inline constexpr std::chrono::seconds end_grace{5};

// The mark of a work handed to a paying runner whose answer is not recorded yet.
inline constexpr std::string_view sent_mark = "sent";
inline constexpr std::string_view lost_reason =
    "The app closed while this work was being done. It may already have been charged, so it was "
    "not run again.";
inline constexpr std::string_view kept_failing_text =
    "the program kept failing before it answered a single work";
inline constexpr std::string_view unstorable_text =
    "the program's answer holds the character U+0000, which the collection cannot store";

// The order a run context carries (its stored name); none for arrival.
[[nodiscard]] std::optional<records::Order> order_of(const DriveContext& context);

// What a runner said for one work: an answer ("done" or "fail") or why there was none.
struct Answered {
    std::optional<double> spent_usd;
    std::string reason;                // empty for done
    std::vector<nlohmann::json> facts; // the work's fact lines, whole, in arrival order; none
                                       // without an answer
    bool done = false;
    bool no_answer = false; // timed out, output ended or could not be read: the window ends
    bool ended = false;     // no answer because the program's output ended

    friend bool operator==(const Answered&, const Answered&) = default;
};

// The runner's output read line by line, each line at most max_line_bytes and valid UTF-8; a
// carriage return before the line feed is removed.
class LineReader {
public:
    explicit LineReader(common::UniqueFd output);

    struct Next {
        enum class Kind {
            line,
            end,       // the output ended
            error,     // text: why the output could not be read
            stopped,   // a pause or stop request
            timed_out, // the deadline passed
        };
        Kind kind = Kind::end;
        std::string text;
    };

    // Waits for the next line, a pause or stop request, or the deadline.
    Next next(std::chrono::steady_clock::time_point deadline, const StopChannel& stop);

private:
    common::UniqueFd output_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

// Writes the message as one compact line with its keys sorted, waiting at most until the deadline
// for the child to take it. Never fails: a child that is gone shows when its answer is read.
void write_line(int input,
                const nlohmann::json& message,
                std::chrono::steady_clock::time_point deadline);

// Reads the runner's lines for one work until it answers, replying to its network requests. None
// when a pause or stop request came first (the work stays pending). Never fails: every problem of
// the runner is an answer with no_answer set.
[[nodiscard]] std::optional<Answered>
read_work(DriveContext& context, const works::WorkRow& work, LineReader& output, int input);

// Checks the facts of an answer and, in one transaction, stages them, settles the work's item,
// books its spend (none for a work without an answer) and counts it in the run row; then sends the
// run's progress. An answer the collection cannot store fails its work alone (its spend still
// booked): one holding U+0000 with unstorable_text, one the database refuses as data with
// "the collection could not store the program's answer: {the database's words}". Fails with the
// pool's or the database's error text, having written nothing.
common::Result<void>
record(DriveContext& context, const works::WorkRow& work, const Answered& answered);

// Sets the run's state (finishing it for ready, stopped and failed); with a reason, every work
// still pending fails with it. Fails with the pool's or the database's error text.
common::Result<records::RunnerRun> set_run_state(DriveContext& context,
                                                 std::string_view state,
                                                 const std::optional<std::string>& reason);

// Whether the run must not take another work: one work cost more than the price per work, one more
// work could pass the cap, or the cap is spent. Fails with the database's error text.
common::Result<bool> cap_reached(DriveContext& context, door::pg::Connection& connection);

// Starts one runner child for the window's works and has its answers recorded; true when the
// program's output ended before it answered the window's first work. Holds no database connection
// while it waits on the runner. Fails with the pool's or the database's error text or the sentence
// of the child's start.
common::Result<bool> run_window(DriveContext& context, const std::vector<works::WorkRow>& window);

// Fails the works an earlier driver handed to a paying runner without seeing the answer, charging
// each the price per work.
common::Result<void> settle_lost(DriveContext& context);

// Makes the run's set ready with its digest and finishes the run: ready when its set is ready,
// else stopped.
common::Result<records::RunnerRun> finish_ready(DriveContext& context);

// The driver task of one run.
void drive(DriveContext& context);

} // namespace runner_host::drive
