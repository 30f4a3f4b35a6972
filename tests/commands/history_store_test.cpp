/*
 * Exercises a store that refuses changes after the library's history failed to open. Each opening
 * first takes a generation number and later reports under it, with record_failure or clear, and
 * ensure_writable answers from those reports with the newest generation deciding. A failure also
 * goes to standard error and to the error log in the store's folder, with passwords masked. The
 * fixture gives each test a store in a temporary folder of its own.
 */
#include "commands/history_store.hpp"
#include "errlog/errlog.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace {

using commands::history_store::Store;

class HistoryStore : public ::testing::Test {
protected:
    // Declared before store, because members are built in order and store's initializer needs the
    // folder's path.
    support::TempFolder temp;
    Store store{temp.path()};

    // Captures standard error because record_failure prints its line there; the captured text is
    // dropped to keep the test output quiet.
    void fail(std::uint64_t generation, const char* what) {
        ::testing::internal::CaptureStderr();
        store.record_failure(
            generation, "library open", what, "relation \"art_works\" does not exist");
        (void)::testing::internal::GetCapturedStderr();
    }
};

TEST_F(HistoryStore, OpenAtStartAndGenerationsStartAtOne) {
    EXPECT_TRUE(store.ensure_writable());
    EXPECT_EQ(store.take_generation(), 1u);
    EXPECT_EQ(store.take_generation(), 2u);
}

TEST_F(HistoryStore, AFailureRefusesWithTheFixedSentenceAndIsLogged) {
    const auto g = store.take_generation();
    ::testing::internal::CaptureStderr();
    store.record_failure(
        g, "library open", "failed to ensure audit schema", "password=hunter2 refused");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "failed to ensure audit schema: password=(removed) refused\n");
    const auto refused = store.ensure_writable();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(),
              "The library's history store did not open, so no change can be recorded. Close and "
              "reopen the "
              "library; if it keeps happening, see Settings › Problems.");
    // The size counts bytes: the sentence has 149 characters, and the › takes three bytes in
    // UTF-8.
    EXPECT_EQ(refused.failure_text().size(), 151u);
    const auto entries = errlog::recent_in(temp.path(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "library open");
    EXPECT_EQ(entries[0].message, "failed to ensure audit schema: password=(removed) refused");
}

// Reports of generations 1 and 2 are interleaved. A failure of 1 holds while 2 has not reported,
// clear(2) lifts it, and after that neither a failure nor a clear under 1 changes the answer.
TEST_F(HistoryStore, TheNewestOpeningDecides) {
    const auto first = store.take_generation();
    const auto second = store.take_generation();
    fail(first, "failed to open the archive");
    EXPECT_FALSE(store.ensure_writable())
        << "a later opening still checking does not open the gate";
    store.clear(second);
    EXPECT_TRUE(store.ensure_writable());
    fail(first, "failed to open the workspace");
    EXPECT_TRUE(store.ensure_writable()) << "a late failure of an older opening is ignored";
    store.clear(first);
    fail(second, "failed to open the archive");
    store.clear(first);
    EXPECT_FALSE(store.ensure_writable()) << "an older clear cannot undo a newer failure";
}

TEST_F(HistoryStore, TheLastFailureOfOneOpeningIsStoredAndTheLastReportWins) {
    const auto g = store.take_generation();
    fail(g, "failed to open the archive");
    fail(g, "failed to open the workspace");
    // The stored text joins the second report's summary and detail with a colon; nothing of the
    // first report remains.
    EXPECT_EQ(store.failure(),
              "failed to open the workspace: relation \"art_works\" does not exist");
    store.clear(g);
    EXPECT_TRUE(store.ensure_writable());
    fail(g, "failed to open the archive");
    EXPECT_FALSE(store.ensure_writable());
}

} // namespace
