#pragma once

// The verdict on the open library's history (audit table, archive, workspace tables): while a
// failure of the newest opening is stored, no command may change library data, since the change
// would go unrecorded.

#include "common/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace commands::history_store {

// The refusal of every changing command while a failure is stored.
inline constexpr std::string_view refusal_text =
    "The library's history store did not open, so no change can be recorded. Close and reopen the "
    "library; if it keeps happening, see Settings › Problems.";

// One per process, shared by the openers and the dispatcher. Each opening takes a generation; a
// report older than the newest one heard from is ignored, so a slow earlier opening cannot undo a
// later one.
class Store {
public:
    // Failures are also appended to the error log in this folder.
    explicit Store(std::filesystem::path error_log_dir);

    // A new generation: 1 first, larger every time.
    [[nodiscard]] std::uint64_t take_generation();

    // Prints "{what}: {detail}" on standard error (redacted), appends it to the error log under the
    // place, and stores it when the generation is at least the stored one.
    void record_failure(std::uint64_t generation,
                        std::string_view place,
                        std::string_view what,
                        std::string_view detail);

    // Empties the stored failure when the generation is at least the stored one.
    void clear(std::uint64_t generation);

    // Refuses with refusal_text while any failure is stored.
    [[nodiscard]] common::Result<void> ensure_writable() const;

    // The stored failure, for diagnostics and tests.
    [[nodiscard]] std::optional<std::string> failure() const;

private:
    std::filesystem::path error_log_dir_;
    std::atomic<std::uint64_t> next_{1};
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::optional<std::string> failure_;
};

} // namespace commands::history_store
