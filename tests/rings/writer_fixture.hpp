#pragma once

// A library database with stand-ins for the neighbouring schema the writer relies on: the columns
// and row-sync functions of the facts script, the workspace's receipts table and the audit table.

#include "db/audit.hpp"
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
        auto audit = db::ensure_audit_schema(*pool());
        ASSERT_TRUE(audit) << audit.failure_text();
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
