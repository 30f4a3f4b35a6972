#pragma once

// A library database at the full schema (the library script brings the audit table, the facts
// script the columns, row-sync functions and the workspace's receipts table the writer relies on).

#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <optional>

namespace rings_test {

class WriterTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The actor is read from the settings of this folder.
        support_.emplace();
        ::setenv("TREZZOLANE_APP_SUPPORT", support_->path().c_str(), 1);
    }

    void TearDown() override { ::unsetenv("TREZZOLANE_APP_SUPPORT"); }

    const support::TempFolder& support_folder() const { return *support_; }

private:
    std::optional<support::TempFolder> support_;
};

} // namespace rings_test
