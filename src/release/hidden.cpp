/*
 * Hides or shows a work and reports which release files carry a hidden one. The change runs in one
 * transaction whose commit is handed to ring1. The report reads the work's row and, only when it
 * is hidden, adds the releases it was sent in and then the guide selection files in
 * "ended/guides", which are matched by source and source id because they are read from disk and
 * not from the database. Without a releases folder the report rests on the database alone and
 * gives no file a location.
 */
#include "release/hidden.hpp"

#include "commands/app_state.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "library/engine.hpp"
#include "release/files.hpp"

#include <system_error>
#include <variant>

namespace release::hidden {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// The writers' failures are database errors of their own sentence; the hide shows the sentence.
std::string sentence_of(const rings::RingError& error) {
    // Only the database alternative carries a bare sentence; the other kinds of error fall through
    // to their display text.
    if (const auto* database = std::get_if<rings::RingError::Database>(&error.value())) {
        return database->text;
    }
    return error.display();
}

// The error_code overload does not throw, so a missing file or a folder that cannot be searched
// simply counts as not there.
bool regular_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// Where a release file lies, relative to the library folder; empty when it is in neither place.
std::string where_is(const std::optional<fs::path>& releases_folder, const std::string& file) {
    // The name comes from the database. One such as "../x" would lead the lookups below out of the
    // releases folder, so it is reported as being in neither place.
    if (!releases_folder || !plain_file_name(file)) {
        return {};
    }
    // The releases folder is tried first, so a name present in both places is reported as the one
    // there, not the one in "ended".
    if (regular_file(*releases_folder / file)) {
        return "releases/" + file;
    }
    if (regular_file(*releases_folder / "ended" / file)) {
        return "releases/ended/" + file;
    }
    return {};
}

bool is_text(const nlohmann::json& element, std::string_view key, const std::string& value) {
    const auto found = element.find(key);
    // The type is checked before get_ref, which throws when the value is not a string.
    return found != element.end() && found->is_string() &&
           found->get_ref<const std::string&>() == value;
}

// Not the opposite of is_text: it holds when the key is absent, null or of another type, and
// stands for a NULL column. With a NULL source_id, {"source": "a"} fits a work of source "a", but
// {"source": "a", "source_id": ""} does not.
bool not_text(const nlohmann::json& element, std::string_view key) {
    const auto found = element.find(key);
    return found == element.end() || !found->is_string();
}

// Whether one element of a selection file's works names the work.
bool names_work(const nlohmann::json& element,
                const std::optional<std::string>& source,
                const std::optional<std::string>& source_id) {
    if (!element.is_object()) {
        return false;
    }
    // Both fields have to agree, since a source id means little without its source: a work with
    // source "a" and id "7" is not named by an element with source "b" and id "7".
    if (source) {
        return is_text(element, "source", *source) &&
               (source_id ? is_text(element, "source_id", *source_id)
                          : not_text(element, "source_id"));
    }
    return not_text(element, "source") &&
           (source_id ? is_text(element, "source_id", *source_id) : not_text(element, "source_id"));
}

} // namespace

json CarryingFile::to_json() const {
    return json{{"file", file}, {"collection", collection}, {"place", place}, {"at", at}};
}

json HiddenState::to_json() const {
    // Starts as an array so that a state without files gives [] and not null.
    json listed = json::array();
    for (const CarryingFile& file : files) {
        listed.push_back(file.to_json());
    }
    return json{{"hidden_at", text_or_null(hidden_at)},
                {"reason", text_or_null(reason)},
                {"by", text_or_null(by)},
                {"files", std::move(listed)}};
}

common::Result<HiddenAccess> library_of(const ::commands::AppState& state) {
    const ::commands::LibraryIdentity identity = state.library();
    if (!identity.pool) {
        return common::fail(std::string(::commands::no_library_text));
    }
    HiddenAccess access{.pool = identity.pool, .releases_folder = std::nullopt};
    // With no folder known, releases_folder stays empty, and where_is and hidden_state then skip
    // the disk instead of looking under a relative path.
    if (identity.library && !identity.library->folder.empty()) {
        access.releases_folder = fs::path(identity.library->folder) / "releases";
    }
    return access;
}

std::string new_receipt(bool hide) {
    return (hide ? "hide-" : "show-") + common::uuid_v4();
}

// A reason hides the work and no reason shows it again. A failure before the commit call returns
// without committing.
common::Result<void> set_hidden(const door::Pool& pool,
                                const rings::ring1::ReleaseSteps* releases,
                                const common::WorkId& work_id,
                                const std::optional<std::string>& reason,
                                std::string_view actor,
                                std::string_view receipt) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
    // The presence of the reason decides $2, so the flag and the reason cannot disagree: without a
    // reason the call gets "false" and NULL.
    TC_TRY(lease->exec("SELECT work_hide($1::uuid, $2::boolean, $3, $4, $5)",
                       {work_id.text(), reason ? "true" : "false", reason, actor, receipt}));
    auto committed = rings::ring1::commit_ending_unsendable(
        std::move(transaction), *lease, pool, releases, actor, receipt, hidden_label);
    // The result is nested: the outer one and the one inside it can each hold a failure. Testing
    // only the outer one would report success for a change that failed.
    if (!committed) {
        return common::fail(sentence_of(committed.error()));
    }
    if (!*committed) {
        return common::fail(sentence_of(committed->error()));
    }
    return common::ok();
}

common::Result<HiddenState> hidden_state(const door::Pool& pool,
                                         const std::optional<fs::path>& releases_folder,
                                         const common::WorkId& work_id) {
    // Held until the inner call has returned, so the connection stays in use while the folders are
    // read too.
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return hidden_state(*lease, releases_folder, work_id);
}

// Reads through the caller's connection, so when called inside an open transaction it also sees
// that transaction's own uncommitted changes.
common::Result<HiddenState> hidden_state(door::pg::Connection& connection,
                                         const std::optional<fs::path>& releases_folder,
                                         const common::WorkId& work_id) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows work,
        connection.exec(R"sql(SELECT hidden_at::text, hidden_reason, hidden_by, source, source_id
FROM art_works WHERE id = $1::uuid)sql",
                        {work_id.text()}));
    if (work.row_count() != 1) {
        // The sentence hiding gives for an id no work of this library has.
        return common::fail("That work is not in this library.");
    }
    HiddenState state{
        .hidden_at = work.value(0, 0), .reason = work.value(0, 1), .by = work.value(0, 2)};
    // A work that is not hidden gets an empty file list, whatever releases it was sent in.
    if (!state.hidden_at) {
        return state;
    }
    // Releases no longer live are included, as nothing here filters them out. The left join keeps
    // a release whose collection is gone, under the title 'a collection'. The newest sending comes
    // first.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows sent,
        connection.exec(R"sql(SELECT r.file, coalesce(g.title, 'a collection'), r.place
FROM release_items i
JOIN releases r ON r.id = i.release_id
LEFT JOIN collection_groups g ON g.group_id = r.group_id
WHERE i.work_id = $1::uuid AND i.sent
ORDER BY r.sent_at DESC, r.place)sql",
                        {work_id.text()}));
    for (int row = 0; row < sent.row_count(); ++row) {
        std::string file(sent.text(row, 0));
        // Looked up before the name is moved into the entry below.
        std::string at = where_is(releases_folder, file);
        state.files.push_back({.file = std::move(file),
                               .collection = std::string(sent.text(row, 1)),
                               .place = std::string(sent.text(row, 2)),
                               .at = std::move(at)});
    }
    if (releases_folder) {
        // Columns 3 and 4 are the work's source and source_id from the first query. These entries
        // follow the releases in the list.
        for (CarryingFile& pick :
             ended_guide_picks(*releases_folder, work.value(0, 3), work.value(0, 4))) {
            state.files.push_back(std::move(pick));
        }
    }
    return state;
}

std::vector<CarryingFile> ended_guide_picks(const fs::path& releases_folder,
                                            const std::optional<std::string>& source,
                                            const std::optional<std::string>& source_id) {
    std::vector<CarryingFile> picks;
    std::error_code listing;
    // With an error_code the constructor reports a folder that does not exist instead of throwing,
    // and the answer is then an empty list.
    fs::directory_iterator entries(releases_folder / "ended" / "guides", listing);
    if (listing) {
        return picks;
    }
    for (const fs::directory_entry& entry : entries) {
        auto text = common::read_file(entry.path(), release_file_limit);
        // A file that cannot be read or parsed, or has another shape, is passed over, so one bad
        // entry does not keep the others from being reported.
        if (!text) {
            continue;
        }
        auto parsed = common::parse_json_strict(*text);
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        const auto works = parsed->find("works");
        if (works == parsed->end() || !works->is_array() || works->empty()) {
            continue;
        }
        bool listed = false;
        for (const nlohmann::json& element : *works) {
            // Once one element matches, names_work is no longer called, and a file naming the work
            // twice still gives one entry.
            listed = listed || names_work(element, source, source_id);
        }
        if (!listed) {
            continue;
        }
        // File names may hold any bytes, and this one ends up in JSON, so the reported name can
        // differ from the one on disk.
        const std::string name = common::repaired_utf8(entry.path().filename().string());
        const auto slug = parsed->find("slug");
        // The file's slug stands in for the collection's title here. The location needs no
        // where_is, as the file has just been read from that folder.
        picks.push_back({.file = name,
                         .collection = slug != parsed->end() && slug->is_string()
                                           ? slug->get<std::string>()
                                           : "a collection",
                         .place = "guides",
                         .at = "releases/ended/guides/" + name});
    }
    return picks;
}

} // namespace release::hidden
