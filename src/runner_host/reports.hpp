#pragma once

// What the curator reads about runs before and after starting them: how many works of a scope a
// program would be given and what that would cost against its cap, the runs there are, what one
// has spent and which of its works failed. Reads only. A read given a `wait` waits at most that
// long for a table another session holds, and then fails with
// library::layout::held_for_command_text (library::layout::read_within).

#include "common/id.hpp"
#include "common/result.hpp"
#include "library/layout.hpp"
#include "runner_host/host.hpp"
#include "runner_host/records.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace runner_host::reports {

// A count with the time it took, from before the program was looked up.
struct Counted {
    std::int64_t value = 0;
    std::uint64_t elapsed_ms = 0;

    friend bool operator==(const Counted&, const Counted&) = default;
};

// {"value", "elapsed_ms"}
[[nodiscard]] nlohmann::ordered_json to_json(const Counted& counted);

// How many works of the scope the program can be given (only works with a picture when it needs
// one). Fails with the program lookup's sentence, the pool's error text or the count's.
common::Result<Counted> count(const RunnerHost& host,
                              const std::string& runner,
                              const records::Scope& scope,
                              const library::layout::CommandBound& wait);

// The program's price per work times that count, within its cap unless the estimate passes the cap
// by more than a billionth of a dollar (the margin the run start allows). Fails as count() does.
common::Result<records::CostPlan> cost_plan(const RunnerHost& host,
                                            const std::string& runner,
                                            const records::Scope& scope,
                                            const library::layout::CommandBound& wait);

// Every run of the library, newest started first, trial runs included. Fails with the pool's or
// the database's error text.
common::Result<std::vector<records::RunnerRun>> runs(const RunnerHost& host,
                                                     const library::layout::CommandBound& wait);

// What the run has spent: the works with a spend row, their total, how many the program reported
// itself, the cap the run started with, and whether one work cost more than the run's price per
// work (by more than half a millionth of a dollar). A run with nothing spent, or no run at all,
// gives zeros. Re-applies the runs script first. Fails with the pool's or the database's error
// text.
common::Result<records::Spend> spend(const RunnerHost& host, const common::RunId& run_id);

// The run's failed works in work id order, at most `limit`. Fails with the pool's or the
// database's error text (a negative limit is the database's).
common::Result<std::vector<records::RunnerFailure>>
failures(const RunnerHost& host,
         const common::RunId& run_id,
         std::int64_t limit,
         const library::layout::CommandBound& wait);

} // namespace runner_host::reports
