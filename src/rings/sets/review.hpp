#pragma once

// The review side of change sets: the plan the curator confirms by its hash, pages of a set's fact
// rows, splitting rows off into a new set, rejecting rows, discarding a set, and the runner sets
// waiting for review. Every refusal and failure is a database error of RingError.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::sets {

// One sample line of a set's plan.
struct DiffEntry {
    std::string work_id;
    std::string work; // a name to show for the work
    std::optional<std::string> field;
    std::string kind; // "added" or "overwritten"
    std::optional<std::string> before;
    std::optional<std::string> after;

    friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

struct SetPlan {
    std::string set_id;
    std::string kind;
    std::string label;
    std::int64_t works_added = 0;
    std::int64_t works_changed = 0;   // works already held that the apply changes
    std::int64_t works_unchanged = 0; // works already held that the set leaves as they are
    std::int64_t works_withdrawn = 0;
    std::int64_t facts_added = 0;
    std::int64_t facts_overwritten = 0;
    std::int64_t facts_removed = 0;
    std::int64_t unchanged = 0;
    // Every fact row of the set's first works: at least the first twelve works, and more until
    // fifty rows are covered (at most 600 rows).
    std::vector<DiffEntry> sample;
    std::string hash; // 32 lower-case hexadecimal digits
    std::string summary;

    friend bool operator==(const SetPlan&, const SetPlan&) = default;
};

struct Proposal {
    std::int64_t n = 0;
    std::string work_id;
    std::optional<std::string> title;
    std::string field;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string source;

    friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct SourceCount {
    std::string source;
    std::int64_t count = 0;
    friend bool operator==(const SourceCount&, const SourceCount&) = default;
};

struct ProposalPage {
    std::string set_id;
    std::string kind;
    std::string label;
    std::string state;
    std::int64_t total = 0;
    std::vector<Proposal> rows;
    std::optional<std::int64_t> next;
    std::vector<SourceCount> source_counts; // only on the first page

    friend bool operator==(const ProposalPage&, const ProposalPage&) = default;
};

struct ReadySet {
    std::string set_id;
    std::string label;
    std::optional<std::string> runner;
    std::int64_t facts = 0;
    std::string created_at;

    friend bool operator==(const ReadySet&, const ReadySet&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const DiffEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const SetPlan& plan);
[[nodiscard]] nlohmann::ordered_json to_json(const ProposalPage& page);
[[nodiscard]] nlohmann::ordered_json to_json(const ReadySet& set);

// Each read below also runs on a connection the caller holds.

// Counts, sample and hash of a set in any state; records the hash as the reviewed plan. "no staged
// set {id}" when there is none.
[[nodiscard]] RingResult<SetPlan> set_plan(const door::Pool& pool, std::string_view set_id);
[[nodiscard]] RingResult<SetPlan> set_plan(door::pg::Connection& connection,
                                           std::string_view set_id);

// Fact rows after `after` (0 when none), `limit` clamped to 1..500.
[[nodiscard]] RingResult<ProposalPage> set_proposals(const door::Pool& pool,
                                                     std::string_view set_id,
                                                     std::int64_t limit,
                                                     std::optional<std::int64_t> after);
[[nodiscard]] RingResult<ProposalPage> set_proposals(door::pg::Connection& connection,
                                                     std::string_view set_id,
                                                     std::int64_t limit,
                                                     std::optional<std::int64_t> after);

// Moves the named fact rows of a ready set into a new ready set (same kind, label, run and actor)
// and answers its id; the empty text when nothing moved (nothing then changes).
[[nodiscard]] RingResult<std::string> set_split_rows(const door::Pool& pool,
                                                     std::string_view set_id,
                                                     const std::vector<std::int64_t>& rows);

// Deletes the named fact rows of a ready set; answers the fact rows left.
[[nodiscard]] RingResult<std::int64_t> set_reject_rows(const door::Pool& pool,
                                                       std::string_view set_id,
                                                       const std::vector<std::int64_t>& rows);

// Marks a filling or ready set discarded; any other set, or none, is left as it is.
[[nodiscard]] RingResult<void> set_discard(const door::Pool& pool, std::string_view set_id);

// Runner sets waiting for review, newest first, without the sets of trial runs.
[[nodiscard]] RingResult<std::vector<ReadySet>> ready_sets(const door::Pool& pool);
[[nodiscard]] RingResult<std::vector<ReadySet>> ready_sets(door::pg::Connection& connection);

} // namespace rings::sets
