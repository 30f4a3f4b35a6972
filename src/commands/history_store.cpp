/*
 * Keeps the latest verdict as a failure text and the generation that last set or cleared it, both
 * under one mutex. An opening takes its generation first and reports with it later.
 */
#include "commands/history_store.hpp"

#include "errlog/errlog.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace commands::history_store {

Store::Store(std::filesystem::path error_log_dir)
    : error_log_dir_(std::move(error_log_dir)) {}

std::uint64_t Store::take_generation() {
    return next_.fetch_add(1);
}

void Store::record_failure(std::uint64_t generation,
                           std::string_view place,
                           std::string_view what,
                           std::string_view detail) {
    // An outdated report is still printed and logged; only storing it depends on the generation.
    std::string message = fmt::format("{}: {}", what, detail);
    // Standard error often ends up in the user's journal: print only the redacted text.
    std::fprintf(stderr, "%s\n", errlog::clean(message).c_str());
    (void)errlog::record_in(error_log_dir_, place, message);
    const std::lock_guard hold(mutex_);
    // Equal generations pass, so an opening's last report stands: with 2 stored, a report from 1
    // is dropped and another from 2 replaces it.
    if (generation >= generation_) {
        generation_ = generation;
        failure_ = std::move(message);
    }
}

void Store::clear(std::uint64_t generation) {
    const std::lock_guard hold(mutex_);
    if (generation >= generation_) {
        // Raised even when no failure was stored, so a late failure from an older opening is still
        // ignored.
        generation_ = generation;
        failure_.reset();
    }
}

common::Result<void> Store::ensure_writable() const {
    bool failed = false;
    {
        const std::lock_guard hold(mutex_);
        failed = failure_.has_value();
    }
    if (failed) {
        return common::fail(std::string(refusal_text));
    }
    return common::ok();
}

std::optional<std::string> Store::failure() const {
    const std::lock_guard hold(mutex_);
    return failure_;
}

} // namespace commands::history_store
