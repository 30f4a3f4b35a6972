#pragma once

// Starting runs and the curator's controls over a run that exists: pause, resume and stop. They
// work whether or not a driver runs the run in this process, and keep off one another through the
// host's registered drivers and run claims: a run id is handled by one of them at a time.

#include "commands/progress.hpp"
#include "common/id.hpp"
#include "common/result.hpp"
#include "runner_host/host.hpp"
#include "runner_host/records.hpp"

#include <memory>
#include <optional>
#include <string>

namespace runner_host::control {

inline constexpr std::string_view being_resumed_text =
    "this run is being resumed right now; try again in a moment";
inline constexpr std::string_view already_going_text = "that run is already going";
inline constexpr std::string_view no_usable_works_text =
    "none of these works can be used by this program";
inline constexpr std::string_view not_allowed_text =
    "This program is not allowed to use the internet. Allow it to carry on.";

// The run's row; "no run {}" when there is none. Fails with the pool's or the database's error
// text.
common::Result<records::RunnerRun> run_row(const RunnerHost& host, const common::RunId& run_id);

// Writes the run, its empty staged set, its pending works and its costs in one transaction, then
// starts its driver; gives the new run's id. A paid program already running or paused in another
// run fails with "program \"{name}\" costs money and already has run {id} ({state}); a paid program
// runs one run at a time, so let that run end or stop it first". Fails with the sentence of the
// failing step, leaving nothing written.
common::Result<common::RunId> start(const manifest::Manifest& manifest,
                                    const std::shared_ptr<RunnerHost>& host,
                                    const commands::ProgressSender& progress,
                                    const records::Scope& scope,
                                    std::optional<records::Order> order,
                                    const DriveFunction& drive);

// Finds the program by name, refuses an unusable one, re-applies the tables a run needs and
// starts the run.
common::Result<common::RunId> runner_start(const std::shared_ptr<RunnerHost>& host,
                                           const std::string& runner,
                                           const records::Scope& scope,
                                           std::optional<records::Order> order,
                                           const commands::ProgressSender& progress,
                                           const DriveFunction& drive);

// Halts the run: through its driver when one runs it (waiting until it has left), else by
// marking a "running" run "paused".
common::Result<records::RunnerRun> pause(RunnerHost& host, const common::RunId& run_id);

// Ends the run for good after its driver (if any) has ended, and discards its filling or ready
// set.
common::Result<records::RunnerRun> stop(RunnerHost& host, const common::RunId& run_id);

// Starts a new driver over the run's pending works, in the network mode its program has now.
common::Result<records::RunnerRun> resume(const std::shared_ptr<RunnerHost>& host,
                                          const common::RunId& run_id,
                                          const commands::ProgressSender& progress,
                                          const DriveFunction& drive);

} // namespace runner_host::control
