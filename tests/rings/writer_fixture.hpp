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
        run(R"sql(
            ALTER TABLE art_works ADD COLUMN date_text text,
                                  ADD COLUMN rights text NOT NULL DEFAULT 'unknown',
                                  ADD COLUMN seq bigserial,
                                  ADD COLUMN has_picture boolean NOT NULL DEFAULT false,
                                  ADD COLUMN withdrawn_at timestamptz;
            CREATE FUNCTION capture_catalogue_value(uuid, text) RETURNS void LANGUAGE sql AS 'SELECT NULL';
            CREATE FUNCTION sync_work_row(p_work uuid) RETURNS void LANGUAGE sql AS $$
                UPDATE art_works SET title = (SELECT value #>> '{}' FROM art_facts
                                              WHERE work_id = p_work AND field = 'title'
                                              ORDER BY added_at DESC, id DESC LIMIT 1)
                WHERE id = p_work
            $$;
            CREATE SCHEMA trezzolane_workspace;
            CREATE TABLE trezzolane_workspace.receipts (
                receipt text PRIMARY KEY, kind text NOT NULL, label text NOT NULL, actor text NOT NULL,
                works_added bigint NOT NULL, works_withdrawn bigint NOT NULL,
                facts_written bigint NOT NULL, facts_removed bigint NOT NULL,
                applied_at timestamptz NOT NULL DEFAULT now(), set_id uuid,
                elapsed_ms bigint NOT NULL DEFAULT 0, undone_at timestamptz);
        )sql");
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
