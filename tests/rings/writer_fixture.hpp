#pragma once

// A library database at the full schema (the library script brings the audit table, the facts
// script the columns, row-sync functions and the workspace's receipts table the writer relies on).

#include "common/environment.hpp"
#include "library/registry.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <optional>
#include <string>

namespace rings_test {

class WriterTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        support_.emplace();
    }

    // A support folder of the test's own, whose settings name the curator of actor().
    const support::TempFolder& support_folder() const { return *support_; }

    // What the writers are handed as their actor, read from the settings in support_folder() at
    // every call as the commands read theirs.
    std::string actor() const {
        return rings::ring1::curator_actor(
            library::registry::read_settings_snapshot(support_->path()));
    }

    // The environment of a program started with support_folder() as its support folder: a command
    // context given it reads its settings (the curator name) and writes its exports there.
    common::Environment support_environment() const {
        common::Environment::Variables variables =
            common::Environment::capture_at_start().variables();
        variables.insert_or_assign("TREZZOLANE_APP_SUPPORT", support_->path().string());
        return common::Environment(std::move(variables));
    }

private:
    std::optional<support::TempFolder> support_;
};

} // namespace rings_test
