/*
 * Turns a prepared CSV text into licence changes on works that have no licence yet. Control runs
 * in three steps that the caller chains: parsing gives rows, the check against the live table
 * gives indices into those rows, and applying takes the same rows with those indices, so the row
 * vector must not be reordered or trimmed in between. Parsing fails as a whole on the first
 * malformed row, while the check only counts unsuitable rows by reason. Applying stages each chunk
 * in its own workspace, plans it, removes changes that would replace a licence, and promotes what
 * is left.
 */
#include "rings/batch.hpp"

#include "common/files.hpp"
#include "common/label.hpp"
#include "common/pg_array.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "rings/promotion/promotion.hpp"
#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace rings::batch {

namespace {

using common::Result;

// The most ids sent in one query: 2500 candidates are looked up as 1000, 1000 and 500.
constexpr std::size_t lookup_size = 1000;

// Text of nothing but whitespace counts as blank too, so a live licence holding only spaces is
// treated as no licence, both in validate and in drop_overwrites.
bool blank(std::string_view text) {
    return common::trimmed(text).empty();
}

// The file's lines: cut at "\n", a "\r" before it dropped; no line after a final line break.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        // Only a carriage return directly before a line break is dropped; one that ends an
        // unterminated last line stays in the line. Empty lines are kept as entries, because
        // parse_csv derives its line numbers from the position in this list.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
        if (start == text.size()) {
            break;
        }
    }
    return lines;
}

// Changes the letters A to Z only, independent of the locale. The ids must be in lower case
// because validate compares them byte for byte with the id text the server returns.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// The columns of a live work that a row is checked against. A null column stays none, which
// differs from an empty string: a work without a source does not match a row whose source is
// empty.
struct Live {
    std::optional<std::string> source;
    std::optional<std::string> source_id;
    std::optional<std::string> license;
};

// Adds the works found to the map and leaves earlier entries in place, so validate can fill one
// map over several calls. An id without a work simply gets no entry, which validate later reads as
// not found. The connection is held for this one query only.
RingResult<void> look_up(const door::Pool& pool,
                         const std::vector<std::string>& ids,
                         std::map<std::string, Live, std::less<>>& found) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        lease->exec("SELECT id, source, source_id, license FROM art_works WHERE id = ANY($1)",
                    {common::text_array(ids)}));
    for (int row = 0; row < rows.row_count(); ++row) {
        found.insert_or_assign(std::string(rows.text(row, 0)),
                               Live{.source = rows.value(row, 1),
                                    .source_id = rows.value(row, 2),
                                    .license = rows.value(row, 3)});
    }
    return {};
}

// Discards the staged licence changes whose plan line would replace a licence now on the work.
RingResult<bool> drop_overwrites(const workspace::Workspace& space,
                                 const promotion::PromotionPlan& plan) {
    bool dropped = false;
    for (const promotion::DiffEntry* entry : plan.effective()) {
        // An overwrite of an absent or blank value is let through, since it fills a gap and
        // replaces no licence.
        if (entry->kind == promotion::DiffKind::Overwritten && entry->before &&
            !blank(*entry->before)) {
            TC_TRY(space.discard(entry->seq));
            dropped = true;
        }
    }
    // True tells apply that the plan it holds no longer matches the staged changes and must be
    // made again.
    return dropped;
}

} // namespace

// Walks the line once, with one flag for being inside quotes. For example, a,"b,""c""", gives
// three fields: a, then b,"c" and then an empty one. An empty line gives one empty field. Quotes
// cannot span lines, because parse_csv cuts the text into lines first.
std::vector<std::string> split_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field.push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // The moved-from string has an unspecified value, so it is cleared before the next
            // field is collected.
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    fields.push_back(std::move(field));
    return fields;
}

// Columns are found by header name, so their order in the file is free and extra columns are
// ignored. Header names must match exactly, without surrounding spaces; where a name occurs twice,
// the first column counts.
Result<std::vector<BatchRow>> parse_csv(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    if (lines.empty()) {
        return common::fail("empty csv");
    }
    const std::vector<std::string> header = split_csv_line(lines.front());
    std::array<std::size_t, 5> at{};
    constexpr std::array<std::string_view, 5> names = {
        "work_id", "source_id", "license", "reference", "source"};
    for (std::size_t n = 0; n < names.size(); ++n) {
        const auto found = std::find(header.begin(), header.end(), names[n]);
        if (found == header.end()) {
            return common::fail("csv missing column {}", names[n]);
        }
        at[n] = static_cast<std::size_t>(found - header.begin());
    }

    std::vector<BatchRow> rows;
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::size_t line = index + 1;
        if (blank(lines[index])) {
            continue;
        }
        const std::vector<std::string> fields = split_csv_line(lines[index]);
        std::array<std::string, 5> values;
        for (std::size_t n = 0; n < names.size(); ++n) {
            if (at[n] >= fields.size()) {
                return common::fail("row {}: missing column", line);
            }
            values[n] = std::string(common::trimmed(fields[at[n]]));
            // The id is checked as soon as it is read, so a row with a bad id and a missing later
            // column reports the id.
            if (n == 0 && !common::is_uuid(values[0])) {
                return common::fail("row {}: bad work_id: not a UUID of 32 hexadecimal digits in "
                                    "groups of 8-4-4-4-12",
                                    line);
            }
        }
        rows.push_back(BatchRow{.source_id = std::move(values[1]),
                                .license = std::move(values[2]),
                                .reference = std::move(values[3]),
                                .source = std::move(values[4]),
                                .work_id = lower(values[0])});
    }
    return rows;
}

// The encoding is checked before parsing, so no row is built from text that is not valid UTF-8.
Result<std::vector<BatchRow>> read_csv_file(const std::filesystem::path& path) {
    TC_ASSIGN_OR_RETURN(const std::string text, common::read_file(path));
    if (!common::is_utf8(text)) {
        return common::fail("reading {}: stream did not contain valid UTF-8", path.string());
    }
    return parse_csv(text);
}

// Each row ends up either in valid or under exactly one skip reason, so both together add up to
// the number of rows. The order of the tests decides which reason counts: a row with neither
// licence nor reference is counted as an empty licence. The first pass needs no database and
// spares hopeless rows the lookup.
RingResult<ValidationReport> validate(const door::Pool& pool, const std::vector<BatchRow>& rows) {
    ValidationReport report;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].license.empty()) {
            ++report.skipped[std::string(skip_empty_license)];
        } else if (rows[i].reference.empty()) {
            ++report.skipped[std::string(skip_empty_reference)];
        } else if (rows[i].license.size() > common::longest_value_bytes) {
            ++report.skipped[common::long_value_reason("license")];
        } else if (rows[i].reference.size() > common::longest_value_bytes) {
            ++report.skipped[common::long_value_reason("reference")];
        } else {
            candidates.push_back(i);
        }
    }

    std::map<std::string, Live, std::less<>> live;
    for (std::size_t start = 0; start < candidates.size(); start += lookup_size) {
        std::vector<std::string> ids;
        for (std::size_t i = start; i < std::min(candidates.size(), start + lookup_size); ++i) {
            ids.push_back(rows[candidates[i]].work_id);
        }
        TC_TRY(look_up(pool, ids, live));
    }

    std::set<std::string, std::less<>> taken;
    for (const std::size_t i : candidates) {
        const BatchRow& row = rows[i];
        const auto found = live.find(row.work_id);
        std::string_view reason;
        if (found == live.end()) {
            reason = skip_not_found;
        } else if (found->second.source != row.source) {
            reason = skip_source;
        } else if (found->second.source_id != row.source_id) {
            reason = skip_source_id;
        } else if (found->second.license && !blank(*found->second.license)) {
            // Tested last, so only a row that passed everything else claims its work: if the first
            // row for a work has the wrong source, a second, correct row is still accepted.
            reason = skip_has_license;
        } else if (!taken.insert(row.work_id).second) {
            reason = skip_repeated;
        }
        if (reason.empty()) {
            report.valid.push_back(i);
        } else {
            ++report.skipped[std::string(reason)];
        }
    }
    return report;
}

// A chunk_size of 0 would never move start forward, hence the minimum of 1. With 250 valid rows
// and a chunk_size of 100 the chunks hold 100, 100 and 50 rows, in the workspaces numbered 0, 1
// and 2. A failure returns only the error, not the totals of the chunks already promoted.
RingResult<Applied> apply(const std::shared_ptr<door::Pool>& pool,
                          const std::vector<BatchRow>& rows,
                          const std::vector<std::size_t>& valid,
                          std::string_view actor,
                          std::string_view batch_id,
                          std::uint64_t chunk_size) {
    Applied applied;
    for (std::size_t start = 0; start < valid.size(); start += chunk_size) {
        auto space = std::make_shared<workspace::LocalSchemaWorkspace>(
            pool, fmt::format("{}-chunk-{}", batch_id, applied.chunks));
        TC_TRY(space->clear());
        const std::size_t end = std::min<std::size_t>(valid.size(), start + chunk_size);
        for (std::size_t i = start; i < end; ++i) {
            const BatchRow& row = rows[valid[i]];
            TC_TRY(space->stage(workspace::UpsertFact{.work_id = row.work_id,
                                                      .field = "license",
                                                      .value = row.license,
                                                      .citation = row.reference}));
        }
        const promotion::Promotion promotion(space, pool);
        // The plan shows the works as they are now, which may differ from what validate saw.
        TC_ASSIGN_OR_RETURN(promotion::PromotionPlan plan, promotion.plan());
        TC_ASSIGN_OR_RETURN(const bool dropped, drop_overwrites(*space, plan));
        if (dropped) {
            // The hash handed to the promotion must belong to the changes still staged, so the
            // plan is made anew after a discard.
            TC_ASSIGN_OR_RETURN(plan, promotion.plan());
        }
        // Nothing is left to promote, for instance when every change was discarded. The chunk
        // still counts, because the count names the next workspace.
        if (plan.entries.empty()) {
            ++applied.chunks;
            continue;
        }
        TC_ASSIGN_OR_RETURN(const promotion::PromotionOutcome outcome,
                            promotion.apply(plan.hash, actor));
        applied.written += outcome.receipt.facts_written;
        ++applied.chunks;
    }
    return applied;
}

} // namespace rings::batch
