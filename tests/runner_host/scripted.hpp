#pragma once

// The runner.json of a copy of the scripted runner (tests/fixtures/runners/scripted), answering in
// `mode` the works `target` names ("*": every work).

#include <nlohmann/json.hpp>

#include <string>

namespace runner_test {

inline nlohmann::json scripted_manifest(const std::string& name,
                                        const std::string& mode = "plain",
                                        const std::string& target = "*") {
    return nlohmann::json{{"format", "trezzolane.runner/1"},
                          {"name", name},
                          {"version", "1.0"},
                          {"title", "Scripted"},
                          {"origin", "measured"},
                          {"reads", {"title"}},
                          {"adds", {"subject"}},
                          {"program", {"python3", "main.py", mode, target}}};
}

} // namespace runner_test
