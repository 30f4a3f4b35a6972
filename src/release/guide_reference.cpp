/*
 * Lists the works that may_send refuses under a rule and writes them as one JSON document into the
 * library's exports folder. The database is read before the folder is opened, so a failed read
 * leaves the disk untouched. The caller gets back the path, the count and the rule, while the
 * works themselves go only into the file.
 */
#include "release/guide_reference.hpp"

#include "common/files.hpp"
#include "common/files_at.hpp"
#include "common/text.hpp"
#include "release/assembly.hpp"

#include <system_error>

namespace release {

namespace {

// A NULL column becomes JSON null, which keeps it apart from an empty text.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

} // namespace

nlohmann::ordered_json GuideReferenceWritten::to_json() const {
    // A path may hold bytes that are not UTF-8, and nlohmann::json throws by default when it dumps
    // such a string.
    return nlohmann::ordered_json{{"path", common::repaired_utf8(path.string())},
                                  {"works", works},
                                  {"rights_rule", rights_rule}};
}

common::Result<GuideReferenceWritten>
write_guide_reference(const rings::ring1::SourceDb& db,
                      const std::filesystem::path& library_folder,
                      std::string_view rule,
                      common::Timestamp written_at) {
    // The join calls may_send once per work with the rule bound as $1. The id ends the sort key,
    // so works with equal source and source id still come out in a fixed order.
    auto rows = db.query(R"sql(SELECT w.id::text, w.title, w.artist_display, w.date_text,
       w.source, w.source_id, w.rights, m.reason
FROM art_works w
CROSS JOIN LATERAL may_send(w.id, $1) m
WHERE NOT m.allowed AND w.withdrawn_at IS NULL AND w.hidden_at IS NULL
ORDER BY w.source, w.source_id, w.id)sql",
                         {rule});
    if (!rows) {
        return common::fail(rows.error().display());
    }
    // nlohmann::json keeps its keys in byte order.
    nlohmann::json works = nlohmann::json::array();
    for (int row = 0; row < rows->row_count(); ++row) {
        works.push_back({{"work_id", std::string(rows->text(row, 0))},
                         {"title", text_or_null(rows->value(row, 1))},
                         {"artist", text_or_null(rows->value(row, 2))},
                         {"date", text_or_null(rows->value(row, 3))},
                         {"source", text_or_null(rows->value(row, 4))},
                         {"source_id", text_or_null(rows->value(row, 5))},
                         {"rights", text_or_null(rows->value(row, 6))},
                         {"why_not_sent", text_or_null(rows->value(row, 7))}});
    }
    // Counted before the move into the document below, which leaves the array without its
    // elements.
    const auto count = static_cast<std::int64_t>(works.size());
    const nlohmann::json document{
        {"format", guide_reference_format},
        {"rights_rule", rule},
        {"use", "reference for guide writers only; never written into a release file"},
        {"works", std::move(works)},
        {"written_at", common::format_rfc3339(written_at)}};
    const std::filesystem::path exports = library_folder / "exports";
    // The write goes through this open folder, so a later change of what the path names does not
    // redirect it.
    TC_ASSIGN_OR_RETURN(const common::UniqueFd folder, common::open_folder_no_link(exports, true));
    const std::filesystem::path target = exports / guide_reference_name;
    // It names the works that may not be published and why: the curator's eyes only.
    TC_TRY(common::write_atomically_at(folder.get(),
                                       guide_reference_name,
                                       pretty_sorted(document),
                                       common::private_file_mode,
                                       target));
    return GuideReferenceWritten{.path = target, .works = count, .rights_rule = std::string(rule)};
}

} // namespace release
