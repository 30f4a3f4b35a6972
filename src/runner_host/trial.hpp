#pragma once

// Trial runs: a program tried on a handful of works before it is let loose on a collection. The
// sample is kept as a saved selection marked as a trial ({"trial": true}), and an ordinary run is
// started over it. The mark is what makes a trial's answers reviewable but never appliable: the
// set apply refuses a set whose run covers a trial selection (also a set split off it), and a
// trial selection's row is never dropped.

#include "commands/progress.hpp"
#include "common/result.hpp"
#include "door/pg.hpp"
#include "runner_host/host.hpp"
#include "runner_host/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace runner_host::trial {

inline constexpr std::string_view no_works_text =
    "There are no works here that this program can try. Choose other works and try again.";

// The number of works a trial tries: `n` held to 1..20.
[[nodiscard]] std::int64_t sample_size(std::int64_t n);

// At most `size` works of the scope the program can use: the lowest ids among those that carry
// every field it reads (a fact, or for title, artist_display, date_text, license and rights also
// the work's own column), topped up with the lowest remaining ids. The same scope and program
// give the same sample. Fails with the database's error text.
common::Result<std::vector<std::string>> sample(door::pg::Connection& connection,
                                                const manifest::Manifest& manifest,
                                                const records::Scope& scope,
                                                std::int64_t size);

struct Started {
    std::string run_id;
    std::string selection_id;

    friend bool operator==(const Started&, const Started&) = default;
};

// {"run_id", "selection_id"}
[[nodiscard]] nlohmann::ordered_json to_json(const Started& started);

// Saves a sample of `n` works of the scope (the whole library when none) as a trial selection and
// starts the program over it. Fails with the program lookup's sentence, the pool's error text,
// the count's sentences, no_works_text, the database's error text, or
// the run start's refusal (the selection is then removed again); nothing is left behind.
common::Result<Started> start(const std::shared_ptr<RunnerHost>& host,
                              const std::string& runner,
                              std::int64_t n,
                              const std::optional<records::Scope>& scope,
                              const commands::ProgressSender& progress,
                              const DriveFunction& drive);

} // namespace runner_host::trial
