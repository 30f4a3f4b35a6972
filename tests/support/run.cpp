/*
 * Runs a command as a child process and folds its ending and both output streams into one Ran. An
 * unsuccessful exit is still a value, which callers must check; running past five minutes is a
 * failure.
 */
#include "support/run.hpp"

#include "common/child.hpp"

namespace support {

common::Result<Ran> run(const door::Command& command) {
    common::SpawnOptions options{.program = command.program,
                                 .arguments = command.args,
                                 .environment = command.environment,
                                 .working_folder = std::nullopt,
                                 .standard_input = common::Stream::null,
                                 .standard_output = common::Stream::pipe,
                                 .standard_error = common::Stream::pipe,
                                 .passed = command.passed};
    TC_ASSIGN_OR_RETURN(common::Completed completed,
                        common::run(options, {}, std::chrono::minutes(5)));
    if (completed.timed_out) {
        return common::fail("{} did not finish within five minutes", command.program.string());
    }
    // Without an exit code the signal is used, as shells do: exit 3 gives 3, and a kill by signal
    // 9 gives 137.
    return Ran{.status = completed.exit.code ? *completed.exit.code
                                             : 128 + completed.exit.signal.value_or(0),
               .output = completed.standard_output + completed.standard_error};
}

} // namespace support
