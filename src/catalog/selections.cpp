/*
 * Stores a set of works under a fresh selection id, taken either from a filter or from a list of
 * ids, and removes such a set again. Both ways of storing write the work rows first and then one
 * row with their count, in a single transaction, so a selection never becomes visible without its
 * works or with a count still to be corrected. Ids from the caller are checked before any database
 * work begins.
 */
#include "catalog/selections.hpp"

#include "common/pg_array.hpp"
#include "common/uuid.hpp"

#include <algorithm>
#include <cctype>

namespace catalog {

namespace {

using common::Result;

// The characters pass through unsigned char because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return text;
}

// One malformed id fails the whole list. Order and duplicates are kept, so the statements that use
// the list must cope with repeats.
Result<std::vector<std::string>> work_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> parsed;
    parsed.reserve(ids.size());
    for (const std::string& id : ids) {
        if (!common::is_uuid(id)) {
            return common::fail("not a work id: {}", id);
        }
        parsed.push_back(lower(id));
    }
    return parsed;
}

} // namespace

Result<SelectionOut> select(const door::Pool& pool,
                            const Filter& filter,
                            const std::vector<std::string>& except,
                            const library::layout::CommandBound& wait) {
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> left_out, work_ids(except));
    const std::string selection_id = common::uuid_v4();
    return library::layout::read_value_within<SelectionOut>(
        pool, wait, [&](door::pg::Connection& client) -> Result<SelectionOut> {
            TC_ASSIGN_OR_RETURN(const Built built, build_filter(client, filter));
            // Stays empty when the filter has no search terms, and then a count of 0 is final.
            std::optional<Params> corrected;
            if (!built.terms.empty()) {
                TC_ASSIGN_OR_RETURN(corrected, corrected_params(client, built));
            }
            TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, client.begin());
            TC_ASSIGN_OR_RETURN(std::int64_t n,
                                fill_selection_works(client, selection_id, built, built.params));
            // The second fill can reuse the selection id because the first one stored nothing. The
            // test comes before the exclusions, so a selection emptied by `except` does not fall
            // back to the corrected words.
            if (n == 0 && corrected) {
                TC_ASSIGN_OR_RETURN(n,
                                    fill_selection_works(client, selection_id, built, *corrected));
            }
            if (!left_out.empty()) {
                TC_ASSIGN_OR_RETURN(
                    const door::pg::Rows removed,
                    client.exec(
                        "DELETE FROM trezzolane_workspace.selection_works WHERE selection_id = $1 "
                        "AND work_id = ANY($2::uuid[])",
                        {selection_id, common::text_array(left_out)}));
                // Subtracts the rows really deleted, not the length of the list: with 120 works
                // filled and three ids left out, of which two were in the selection, n becomes
                // 118.
                n -= static_cast<std::int64_t>(removed.affected_rows());
            }
            // The filter is stored as the caller gave it, even when the corrected words filled the
            // selection, and the left-out ids are not part of it; the work rows are what say which
            // works belong.
            TC_TRY(
                client.exec("INSERT INTO trezzolane_workspace.selections (selection_id, filter, n) "
                            "VALUES ($1, $2, $3)",
                            {selection_id, to_json(filter).dump(), n}));
            TC_TRY(transaction.commit());
            return SelectionOut{.selection_id = selection_id, .n = n};
        });
}

Result<SelectionOut> select_ids(const door::Pool& pool,
                                const std::vector<std::string>& ids,
                                const library::layout::CommandBound& wait) {
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> parsed, work_ids(ids));
    const std::string selection_id = common::uuid_v4();
    return library::layout::read_value_within<SelectionOut>(
        pool, wait, [&](door::pg::Connection& client) -> Result<SelectionOut> {
            TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, client.begin());
            // Reading from art_works drops unknown and withdrawn ids without an error, and a
            // repeated id matches its work only once. Five ids with one repeated and one withdrawn
            // give n = 3, so the count comes from the rows inserted.
            TC_ASSIGN_OR_RETURN(
                const door::pg::Rows stored,
                client.exec(
                    "INSERT INTO trezzolane_workspace.selection_works (selection_id, work_id) "
                    "SELECT $1, w.id FROM art_works w WHERE w.id = ANY($2) AND "
                    "w.withdrawn_at IS NULL",
                    {selection_id, common::text_array(parsed)}));
            const auto n = static_cast<std::int64_t>(stored.affected_rows());
            // A picked list has no filter to record, so this fixed object takes its place.
            TC_TRY(
                client.exec("INSERT INTO trezzolane_workspace.selections (selection_id, filter, n) "
                            "VALUES ($1, '{\"picked\": true}'::jsonb, $2)",
                            {selection_id, n}));
            TC_TRY(transaction.commit());
            return SelectionOut{.selection_id = selection_id, .n = n};
        });
}

// A well-formed id that matches no selection deletes nothing and still succeeds.
Result<void> selection_drop(const door::Pool& pool, std::string_view selection_id) {
    if (!common::is_uuid(selection_id)) {
        return common::fail("bad selection id");
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    door::pg::Connection& client = *lease;
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, client.begin());
    TC_TRY(client.exec("DELETE FROM trezzolane_workspace.selection_works WHERE selection_id = $1",
                       {selection_id}));
    // The work rows go in every case, but the selection's own row stays when its filter has a
    // top-level "trial" key. IS NOT TRUE also lets a row with a null filter be deleted, where a
    // plain NOT would give null and keep it.
    TC_TRY(client.exec("DELETE FROM trezzolane_workspace.selections WHERE selection_id = $1 AND "
                       "(filter ? 'trial') IS NOT TRUE",
                       {selection_id}));
    TC_TRY(transaction.commit());
    return {};
}

} // namespace catalog
