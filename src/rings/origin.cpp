/*
 * Answers where a work's values come from, and exports the history of changes to works. For one
 * work it reads the card, the facts grouped by field, the latest museum record, the collections
 * and the places where it is live, each by its own query, joins them in one record and turns that
 * into JSON. The export reads archive events page by page into a hidden temporary file, which gets
 * its final name only once the last page is written. The queries address result columns by
 * position, so a SELECT list and the code reading it must change together.
 */
#include "rings/origin.hpp"

#include "common/label.hpp"
#include "common/os_error.hpp"
#include "common/time.hpp"
#include "common/unique_fd.hpp"
#include "common/uuid.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace rings::origin {

namespace {

using door::pg::Rows;

// The origin given to a value that stands on the card without a fact. It equals none of the
// origins that origin_case yields, so why_sentence answers it with its last sentence.
constexpr std::string_view previous_catalogue = "previous catalogue";

// A database NULL gives an empty optional and counts as success; a value that cannot be read as an
// integer gives the error instead.
door::pg::Result<std::optional<std::int64_t>> optional_int(const Rows& rows, int row, int column) {
    if (rows.is_null(row, column)) {
        return std::optional<std::int64_t>();
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t value, rows.int64(row, column));
    return std::optional<std::int64_t>(value);
}

// PostgreSQL writes a boolean as "t" or "f" in text form; whatever is not "t" counts as false
// here.
bool flag(const Rows& rows, int row, int column) {
    return rows.text(row, column) == "t";
}

// The origin of a fact row; the same CASE as the facts script's in-use rule.
constexpr std::string_view origin_case = R"sql(
    CASE WHEN source_type = 'curator' OR (source_type = 'derived' AND layer = 'curator-override') THEN 'curator'
         WHEN source_type = 'museum' THEN 'museum'
         WHEN source_type = 'internet' THEN 'internet'
         ELSE 'measured' END)sql";

// The rank of a fact row, where 1 wins. Its conditions repeat those of origin_case branch for
// branch: if only one of the two changed, the row marked in use could carry an origin that does
// not match its rank.
constexpr std::string_view precedence_case = R"sql(
    CASE WHEN source_type = 'curator' OR (source_type = 'derived' AND layer = 'curator-override') THEN 1
         WHEN source_type = 'museum' THEN 2
         WHEN source_type = 'internet' THEN 3
         ELSE 4 END)sql";

// Reads the row of art_works by id and refuses an id that has no row. A withdrawn work is still
// returned, with its flag set, so callers must look at the flag themselves.
RingResult<WorkCard> card_of(const ring1::SourceDb& db, const std::string& id) {
    TC_ASSIGN_OR_RETURN(
        const Rows rows,
        db.query_opt(
            R"sql(SELECT id::text, seq, source, source_id, title, artist_display, date_text,
                                  coalesce(license, ''), coalesce(rights, 'unknown'), has_picture,
                                  image_width_px, image_height_px, (withdrawn_at IS NOT NULL)
                           FROM art_works WHERE id = $1::uuid)sql",
            {id}));
    if (rows.row_count() == 0) {
        return refuse(RingError(RingError::Fixed{fmt::format("No work found with ID \"{}\"", id)}));
    }
    // The numbers are read before the card is built because each read can fail, and a failure has
    // to leave the function here.
    TC_ASSIGN_OR_RETURN(const std::optional<std::int64_t> width, optional_int(rows, 0, 10));
    TC_ASSIGN_OR_RETURN(const std::optional<std::int64_t> height, optional_int(rows, 0, 11));
    TC_ASSIGN_OR_RETURN(std::optional<std::int64_t> seq, optional_int(rows, 0, 1));
    // License and rights are coalesced in the SELECT, so they can be read as plain text. The other
    // nullable texts go through value(), which keeps a NULL apart from an empty text.
    return WorkCard{
        .id = std::string(rows.text(0, 0)),
        .seq = seq,
        .source = rows.value(0, 2),
        .source_id = rows.value(0, 3),
        .title = rows.value(0, 4),
        .artist_display = rows.value(0, 5),
        .date_text = rows.value(0, 6),
        .license = std::string(rows.text(0, 7)),
        .rights = std::string(rows.text(0, 8)),
        .has_picture = flag(rows, 0, 9),
        .thumb = std::nullopt,
        .image_width_px =
            width ? std::optional<std::int32_t>(static_cast<std::int32_t>(*width)) : std::nullopt,
        .image_height_px =
            height ? std::optional<std::int32_t>(static_cast<std::int32_t>(*height)) : std::nullopt,
        .withdrawn = flag(rows, 0, 12),
    };
}

// Builds one view per field from two queries: the facts with their origin and in-use mark, and the
// latest curator event per field, which supplies the actor's name.
RingResult<std::vector<FieldView>> fields_of(const ring1::SourceDb& db, const std::string& id) {
    // The SQL passes through fmt, so the doubled braces reach the server as the empty path '{}',
    // which takes the whole JSON value as text. Only the two constant CASE texts are formatted in;
    // the id is bound as $1. The window marks one row per field as in use: best rank first, then
    // the latest added_at, then the highest id. A curator fact thus beats a newer museum fact (1
    // before 2), while of two museum facts the newer one wins.
    TC_ASSIGN_OR_RETURN(
        const Rows facts,
        db.query(
            fmt::format(
                R"sql(SELECT field, value #>> '{{}}', source_type, layer, reference, added_at::text,
                                          {0} AS origin,
                                          row_number() OVER (PARTITION BY field ORDER BY {1}, added_at DESC,
                                                             id DESC) = 1 AS in_use
                                   FROM art_facts WHERE work_id = $1::uuid
                                   ORDER BY field, added_at, id)sql",
                origin_case,
                precedence_case),
            {id}));
    // DISTINCT ON keeps the first row of each attribute in the given order, and id DESC makes that
    // the latest event. The source conditions are those under which origin_case gives 'curator'
    // for derived rows, and the curator layer for direct ones.
    TC_ASSIGN_OR_RETURN(
        const Rows actors,
        db.query(R"sql(SELECT DISTINCT ON (attribute) attribute, actor FROM archive_events
                       WHERE entity_type = 'work' AND entity_id = $1::uuid
                         AND ((source_type = 'curator' AND layer = 'curator')
                              OR (source_type = 'derived' AND layer = 'curator-override'))
                       ORDER BY attribute, id DESC)sql",
                 {id}));
    // The transparent comparison lets the lookup below search with a string_view, without building
    // a string for each row.
    std::map<std::string, std::string, std::less<>> actor_of;
    for (int row = 0; row < actors.row_count(); ++row) {
        actor_of.emplace(std::string(actors.text(row, 0)), std::string(actors.text(row, 1)));
    }
    std::vector<FieldView> views;
    for (int row = 0; row < facts.row_count(); ++row) {
        const std::string_view field = facts.text(row, 0);
        // Grouping by comparing with the last view works only because the facts query sorts by
        // field first. With another order, one field would be split over several views.
        if (views.empty() || views.back().field != field) {
            views.push_back(FieldView{
                .field = std::string(field), .values = {}, .why = std::string(why_sentence(""))});
        }
        const std::string origin(facts.text(row, 6));
        std::optional<std::string> actor;
        // Only curator values name an actor. When no matching event exists the actor stays empty,
        // which is not an error.
        if (origin == "curator") {
            if (const auto found = actor_of.find(field); found != actor_of.end()) {
                actor = found->second;
            }
        }
        const bool in_use = flag(facts, row, 7);
        // The values run from oldest to newest, so the row in use can stand anywhere in its group;
        // the field's reason is set when the loop reaches it.
        if (in_use) {
            views.back().why = std::string(why_sentence(origin));
        }
        // A stored JSON null has no text form; it is shown as "null".
        views.back().values.push_back(FactValueView{
            .value = facts.is_null(row, 1) ? std::string("null") : std::string(facts.text(row, 1)),
            .origin = origin,
            .reference = facts.value(row, 4),
            .actor = std::move(actor),
            .added_at = std::string(facts.text(row, 5)),
            .layer = std::string(facts.text(row, 3)),
            .in_use = in_use,
        });
    }
    return views;
}

// Adds a view for each of these card texts that no fact covers. A card title without a title fact
// becomes one value in use with the origin "previous catalogue"; with a title fact the card's text
// is left out, even if the two differ. The new views go at the end, after the fields sorted by the
// query.
void add_previous_catalogue(const WorkCard& card, std::vector<FieldView>& views) {
    const std::pair<std::string_view, std::optional<std::string>> members[] = {
        {"title", card.title},
        {"artist_display", card.artist_display},
        {"date_text", card.date_text},
        {"license", card.license},
    };
    for (const auto& [name, value] : members) {
        const bool has_view =
            std::any_of(views.begin(), views.end(), [field = name](const FieldView& view) {
                return view.field == field;
            });
        // An empty text is passed over like a missing one. This matters for the license, which
        // card_of turns from NULL into an empty string.
        if (has_view || !value || value->empty()) {
            continue;
        }
        views.push_back(FieldView{
            .field = std::string(name),
            .values = {FactValueView{.value = *value,
                                     .origin = std::string(previous_catalogue),
                                     .reference = {},
                                     .actor = {},
                                     .added_at = {},
                                     .layer = {},
                                     .in_use = true}},
            .why = std::string(why_sentence(previous_catalogue)),
        });
    }
}

// Gives the collections that hold the work and are not retracted. Grouping yields one row per
// collection even if the work stands in it more than once, and the smallest position decides the
// order: a work at 7 and 2 sorts by 2.
RingResult<std::vector<CollectionRef>> collections_of(const ring1::SourceDb& db,
                                                      const std::string& id) {
    std::vector<CollectionRef> refs;
    TC_ASSIGN_OR_RETURN(const Rows rows,
                        db.query(R"sql(SELECT g.group_id::text, g.title FROM collection_groups g
                       JOIN collection_group_items i ON i.group_id = g.group_id
                       WHERE i.work_id = $1::uuid AND g.retracted_at IS NULL
                       GROUP BY g.group_id, g.title
                       ORDER BY min(i.position), g.group_id)sql",
                                 {id}));
    refs.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        refs.push_back(CollectionRef{.group_id = std::string(rows.text(row, 0)),
                                     .title = std::string(rows.text(row, 1))});
    }
    return refs;
}

// A missing text becomes a JSON null, so the key stays in the output and readers need not test for
// its presence.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The card's texts head the page: labels. The values themselves are in the fields.
nlohmann::ordered_json optional_label(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(common::label_text(*value))
                 : nlohmann::ordered_json(nullptr);
}

} // namespace

// Turns an origin into the sentence shown for the value in use. The sentences follow the ranks of
// precedence_case, so a change of rank makes them untrue unless they change too. The returned
// views point at string literals and stay valid for the whole run.
std::string_view why_sentence(std::string_view origin) {
    if (origin == "curator") {
        return "The curator's value is in use: a curator's value outranks the museum's.";
    }
    if (origin == "museum") {
        return "The museum's value is in use: no curator or internet value stands beside it.";
    }
    if (origin == "internet") {
        return "The internet value is in use: no curator or museum value stands beside it.";
    }
    if (origin == "measured") {
        return "The value measured by the tool is in use: no other origin has one.";
    }
    return "No fact stands behind this value; it is previous catalogue, no origin recorded.";
}

// Gives the record with the highest version for this source and source id. Having none is a
// success with an empty optional, unlike an unknown work in card_of, which is refused.
RingResult<std::optional<MuseumRecord>>
museum_record_of(const ring1::SourceDb& db, std::string_view source, std::string_view source_id) {
    TC_ASSIGN_OR_RETURN(
        const Rows rows,
        db.query_opt(
            R"sql(SELECT source, source_id, version, raw, imported_at::text FROM source_records
                           WHERE source = $1 AND source_id = $2 ORDER BY version DESC LIMIT 1)sql",
            {source, source_id}));
    if (rows.row_count() == 0) {
        return std::optional<MuseumRecord>();
    }
    // With exceptions switched off, text that is not valid JSON gives a discarded value, which is
    // replaced by null below. The record is then still returned with its version and import time.
    nlohmann::json raw = nlohmann::json::parse(rows.text(0, 3), nullptr, false);
    TC_ASSIGN_OR_RETURN(const std::int64_t version, rows.int64(0, 2));
    return std::optional<MuseumRecord>(MuseumRecord{
        .source = std::string(rows.text(0, 0)),
        .source_id = std::string(rows.text(0, 1)),
        .version = static_cast<std::int32_t>(version),
        .raw = raw.is_discarded() ? nlohmann::json(nullptr) : std::move(raw),
        .imported_at = std::string(rows.text(0, 4)),
    });
}

// Counts a place only if the work's item was sent and the release is live now. Several live
// releases at one place give that place once.
RingResult<std::vector<std::string>> live_on_of(const ring1::SourceDb& db,
                                                const common::WorkId& work_id) {
    std::vector<std::string> places;
    TC_ASSIGN_OR_RETURN(const Rows rows,
                        db.query(R"sql(SELECT DISTINCT r.place FROM releases r
                       JOIN release_items i ON i.release_id = r.id
                       WHERE i.work_id = $1::uuid AND i.sent AND r.state = 'live'
                       ORDER BY r.place)sql",
                                 {work_id.text()}));
    places.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        places.emplace_back(rows.text(row, 0));
    }
    return places;
}

// Runs the reads in turn and ends at the first failure. The card comes first, so an unknown id is
// refused before the other queries run, and its source and source id are needed for the museum
// record.
RingResult<WorkRecord> work_record(const ring1::SourceDb& db, const common::WorkId& work_id) {
    const std::string& id = work_id.text();
    TC_ASSIGN_OR_RETURN(WorkCard card, card_of(db, id));
    TC_ASSIGN_OR_RETURN(std::vector<FieldView> fields, fields_of(db, id));
    // Must come after fields_of, since it adds only what has no view yet, and before the card is
    // moved into the result.
    add_previous_catalogue(card, fields);
    std::optional<MuseumRecord> museum;
    // Both halves of the key are needed to look up a museum record; without them the record stays
    // empty.
    if (card.source && card.source_id) {
        TC_ASSIGN_OR_RETURN(museum, museum_record_of(db, *card.source, *card.source_id));
    }
    TC_ASSIGN_OR_RETURN(std::vector<CollectionRef> collections, collections_of(db, id));
    TC_ASSIGN_OR_RETURN(std::vector<std::string> live_on, live_on_of(db, work_id));
    return WorkRecord{.work = std::move(card),
                      .fields = std::move(fields),
                      .museum_record = std::move(museum),
                      .collections = std::move(collections),
                      .live_on = std::move(live_on)};
}

// The ordered JSON type keeps keys in the order they are written here, so moving a line changes
// the output. Title, artist and date pass through label_text on the card, while their values in
// the fields are given as they are.
nlohmann::ordered_json to_json(const WorkRecord& record) {
    using Json = nlohmann::ordered_json;
    const WorkCard& card = record.work;
    // Generic because the sequence number is a 64-bit optional and the image sizes are 32-bit
    // ones.
    auto optional_number = [](const auto& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    Json fields = Json::array();
    for (const FieldView& view : record.fields) {
        Json values = Json::array();
        for (const FactValueView& value : view.values) {
            values.push_back(Json{{"value", value.value},
                                  {"origin", value.origin},
                                  {"reference", optional_json(value.reference)},
                                  {"actor", optional_json(value.actor)},
                                  {"added_at", value.added_at},
                                  {"layer", value.layer},
                                  {"in_use", value.in_use}});
        }
        fields.push_back(
            Json{{"field", view.field}, {"values", std::move(values)}, {"why", view.why}});
    }
    Json collections = Json::array();
    for (const CollectionRef& ref : record.collections) {
        collections.push_back(
            Json{{"group_id", ref.group_id}, {"title", common::label_text(ref.title)}});
    }
    // Stays null when the work has no museum record, so the key is present either way.
    Json museum = nullptr;
    if (record.museum_record) {
        const MuseumRecord& m = *record.museum_record;
        // Dumping and parsing again turns the record's plain JSON into the ordered type and makes
        // a separate copy. The long strings are cut in that copy only; the caller's record keeps
        // them whole.
        Json raw = Json::parse(m.raw.dump());
        common::cut_long_strings(raw);
        museum = Json{{"source", m.source},
                      {"source_id", m.source_id},
                      {"version", m.version},
                      {"raw", std::move(raw)},
                      {"imported_at", m.imported_at}};
    }
    return Json{
        {"work",
         Json{{"id", card.id},
              {"seq", optional_number(card.seq)},
              {"source", optional_json(card.source)},
              {"source_id", optional_json(card.source_id)},
              {"title", optional_label(card.title)},
              {"artist_display", optional_label(card.artist_display)},
              {"date_text", optional_label(card.date_text)},
              {"license", card.license},
              {"rights", card.rights},
              {"has_picture", card.has_picture},
              {"thumb", optional_json(card.thumb)},
              {"image_width_px", optional_number(card.image_width_px)},
              {"image_height_px", optional_number(card.image_height_px)},
              {"withdrawn", card.withdrawn}}},
        {"fields", std::move(fields)},
        {"museum_record", std::move(museum)},
        {"collections", std::move(collections)},
        {"live_on", record.live_on},
    };
}

namespace {

// The export's file while it is written: a hidden sibling, removed unless it is put in place.
class ExportFile {
public:
    // The process id keeps the temporary names of different processes apart, and the counter those
    // of several exports within one process. O_EXCL makes the open fail if the name exists all the
    // same, and O_CLOEXEC keeps the descriptor from programs this process starts.
    static common::Result<ExportFile> create(const std::filesystem::path& folder,
                                             const std::string& stamp) {
        // One counter for all exports of the process; it is atomic so that exports on different
        // threads get different numbers.
        static std::atomic<unsigned> counter{0};
        ExportFile file;
        file.folder_ = folder;
        file.stamp_ = stamp;
        file.temporary_ =
            folder / fmt::format(".changes-{}.jsonl.tmp-{}-{}", stamp, ::getpid(), counter++);
        // The export lists the catalogue's changes: private to the curator's account.
        file.fd_ = ::open(
            file.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The descriptor is negative here, so the destructor neither closes anything nor removes a
        // file of that name which this object did not create.
        if (file.fd_ < 0) {
            return tl::make_unexpected(
                common::errno_failure(fmt::format("creating {}", file.temporary_.string()), errno));
        }
        return file;
    }

    // Leaves -1 in the source, so that only the new object closes and removes the file. Without
    // that, destroying the moved-from object would close the descriptor while the new one still
    // writes to it.
    ExportFile(ExportFile&& other) noexcept
        : folder_(std::move(other.folder_))
        , stamp_(std::move(other.stamp_))
        , temporary_(std::move(other.temporary_))
        , fd_(std::exchange(other.fd_, -1)) {}

    ExportFile& operator=(ExportFile&&) = delete;
    ExportFile(const ExportFile&) = delete;

    // Also runs after a successful put_in_place: the link made there is a second name for the same
    // file, so removing the temporary name leaves the export in its place. On an early return no
    // other name exists, and the partial file goes away.
    ~ExportFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(temporary_.c_str());
        }
    }

    // write_all hands back the error number as its result, with 0 for success, so the message is
    // built from that and not from errno.
    common::Result<void> write(std::string_view bytes) {
        if (const int error = common::write_all(fd_, bytes); error != 0) {
            return tl::make_unexpected(
                common::errno_failure(fmt::format("writing {}", temporary_.string()), error));
        }
        return common::ok();
    }

    // Flushes the file and links it under the first free name of "changes-{stamp}.jsonl",
    // "changes-{stamp}-2.jsonl", ...: a link never replaces an existing file, so two exports of the
    // same second keep both their files.
    common::Result<std::filesystem::path> put_in_place() {
        // Flushed before the link, so the final name never appears for contents that failed to
        // reach the disk.
        if (::fsync(fd_) != 0) {
            return tl::make_unexpected(
                common::errno_failure(fmt::format("writing {}", temporary_.string()), errno));
        }
        // Only a taken name leads to another try. If "changes-{stamp}.jsonl" and
        // "changes-{stamp}-2.jsonl" exist, the third attempt links "changes-{stamp}-3.jsonl"; any
        // other error ends the export.
        for (int attempt = 1;; ++attempt) {
            const auto name = attempt == 1 ? fmt::format("changes-{}.jsonl", stamp_)
                                           : fmt::format("changes-{}-{}.jsonl", stamp_, attempt);
            const auto target = folder_ / name;
            if (::link(temporary_.c_str(), target.c_str()) == 0) {
                return target;
            }
            if (errno != EEXIST) {
                return tl::make_unexpected(
                    common::errno_failure(fmt::format("creating {}", target.string()), errno));
            }
        }
    }

private:
    // Private, so that outside code gets an object only from create() or by moving one.
    ExportFile() = default;
    std::filesystem::path folder_;
    std::string stamp_;
    std::filesystem::path temporary_;
    // The open descriptor, or -1 when this object owns no file; the destructor goes by it alone.
    int fd_ = -1;
};

// Turns a row of the page query in changes_export into one object. Column 0, the event id, serves
// the paging only and is left out. The value arrives as text, so a stored number 12 is written as
// the string "12"; a NULL column becomes a JSON null.
nlohmann::ordered_json export_line(const Rows& rows, int row) {
    using Json = nlohmann::ordered_json;
    auto text = [&](int column) {
        return rows.is_null(row, column) ? Json(nullptr)
                                         : Json(std::string(rows.text(row, column)));
    };
    return Json{{"action", text(9)},
                {"actor", text(7)},
                {"changed_at", text(8)},
                {"field", text(3)},
                {"origin", text(5)},
                {"reference", text(6)},
                {"source", text(1)},
                {"source_id", text(2)},
                {"value", text(4)}};
}

} // namespace

// Writes the changes from `since` on, that moment included, or the whole history when it is empty.
// One connection is held from start to end. If a step fails, the file object's destructor removes
// what was written, so no partial export is left under a final name.
common::Result<ExportResult> changes_export(const door::Pool& pool,
                                            const std::optional<std::string>& since,
                                            const std::filesystem::path& into) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    std::error_code error;
    // create_directories gives true only when it made the folder, so a folder that already existed
    // keeps its permissions. A new one is narrowed to its owner.
    if (std::filesystem::create_directories(into, error) && !error) {
        std::filesystem::permissions(
            into, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
    }
    // Covers both calls above, as they report through the same error code.
    if (error) {
        return common::fail("creating {}: {}", into.string(), error.message());
    }
    const std::string stamp = common::format_utc(common::now(), "%Y%m%d-%H%M%S");
    TC_ASSIGN_OR_RETURN(ExportFile file, ExportFile::create(into, stamp));

    std::uint64_t changes = 0;
    // The id of the last event written, where the next page begins. It is empty for the first
    // page, and the NULL then switches the id condition off.
    std::optional<std::string> last_id;
    for (;;) {
        // Each page asks for ids above the last one seen: after a page ending at id 9 the next
        // takes id > 9, whatever gaps there are. This relies on ORDER BY e.id; in another order
        // events would be skipped or repeated.
        TC_ASSIGN_OR_RETURN(
            const Rows page,
            lease->exec(
                R"sql(SELECT e.id, w.source, w.source_id, e.attribute, e.value #>> '{}', e.source_type,
                                     e.reference, e.actor, e.event_time::text, e.action
                              FROM archive_events e JOIN art_works w ON w.id = e.entity_id
                              WHERE e.entity_type = 'work'
                                AND ($1::text::timestamptz IS NULL OR e.event_time >= $1::text::timestamptz)
                                AND ($2::bigint IS NULL OR e.id > $2)
                              ORDER BY e.id
                              LIMIT $3)sql",
                {since, last_id, export_page_size}));
        std::string lines;
        for (int row = 0; row < page.row_count(); ++row) {
            // No indentation keeps each change on one line, as line breaks inside strings are
            // escaped. Bytes that are not valid UTF-8 are replaced; by default dump would throw on
            // them.
            lines += export_line(page, row).dump(
                -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            lines += '\n';
            last_id = std::string(page.text(row, 0));
        }
        TC_TRY(file.write(lines));
        changes += static_cast<std::uint64_t>(page.row_count());
        // A page that is not full is the last one. When the number of changes is an exact multiple
        // of the page size, one more query returns no rows, adds nothing and ends the loop.
        if (page.row_count() < export_page_size) {
            break;
        }
    }
    // Reached only after all pages are written. With no changes at all this still places an empty
    // file and reports a count of 0.
    TC_ASSIGN_OR_RETURN(const std::filesystem::path placed, file.put_in_place());
    return ExportResult{.changes = changes, .path = placed.string()};
}

} // namespace rings::origin
