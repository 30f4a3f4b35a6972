/*
 * Turns a batch of museum records into kept source records and staged changes, and writes both to
 * PostgreSQL in one transaction. prepare_batch does the work that needs no database: canonical
 * text, hashes, identifiers and ready-made fact lines. write_prepared then numbers the rows, looks
 * up the versions already kept, builds two COPY texts and saves the run's counts and cursor with
 * them. DriverState carries the running totals and the last staged number from one batch to the
 * next, so batches of a run have to be written one after another. The helpers at the end hash the
 * inputs and unfold a JSON column into its record.
 */
#include "import/intake/batch.hpp"

#include "common/files.hpp"
#include "common/label.hpp"
#include "common/os_error.hpp"
#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "import/intake/intake_internal.hpp"
#include "import/jsonl_source.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace import::intake::engine {

namespace {

using common::Result;
using nlohmann::json;

// The column order here is a contract with rec_line, which writes its values by position. A column
// added or moved in one place has to change in the other too, or values land in the wrong columns.
constexpr std::string_view copy_source_records = "COPY source_records (source, source_id, version, "
                                                 "raw, raw_sha256, import_run_id, row_no, work_id, "
                                                 "held_reason) FROM STDIN";
// Two writers fill these twelve columns by position: add_work_line, and fact_head followed by
// fact_tail. Both put \N in the columns their kind of row does not use.
constexpr std::string_view copy_staged_rows =
    "COPY trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id, field, "
    "value, "
    "source_type, layer, reference, confidence) FROM STDIN";

// Free text has to pass through here, because a raw tab or newline inside a value would end the
// column or the row early in COPY's text format.
void field(std::string& out, std::string_view text) {
    door::pg::CopyWriter::append_escaped(out, text);
}

// \N is COPY's mark for null and has to go out unescaped; with its backslash escaped it would load
// as the two-character text instead.
void null_field(std::string& out) {
    out += "\\N";
}

void tab(std::string& out) {
    out += '\t';
}

// Ranks rights by how much they restrict, for proposed_rights to compare. Unknown sits at the
// bottom, so a matching rule with a recognised word outranks one without; cc0 and public_domain
// tie at 1.
int level(mapping::Rights rights) {
    switch (rights) {
    case mapping::Rights::unknown:
        return 0;
    case mapping::Rights::cc0:
    case mapping::Rights::public_domain:
        return 1;
    case mapping::Rights::attribution:
        return 2;
    case mapping::Rights::restricted:
        return 3;
    }
    return 0;
}

std::string row_key(std::int64_t row) {
    return fmt::format("row:{}", row);
}

// A string's heap block; none while its text fits inside the string itself.
std::size_t string_heap(const std::string& text) {
    constexpr std::size_t in_place = 15;
    return text.capacity() > in_place ? text.capacity() + 1 : 0;
}

} // namespace

// One compact line in which invalid UTF-8 is replaced rather than thrown on, so a badly encoded
// record can still be kept. The json type holds object keys sorted, so two records that differ
// only in key order give the same text and the same hash. Changing these dump settings could
// change the hashes and make records already kept look changed.
std::string canonical_text(const json& record) {
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Estimates the memory a record occupies by walking it recursively. Each call counts the value's
// own json slot, so a parent adds only what surrounds its children: tree nodes and keys for an
// object, the container for an array.
std::size_t held_bytes(const json& record) {
    // A member of an object lives in a tree node: three links and a colour beside its key and
    // value.
    constexpr std::size_t node = 4 * sizeof(void*);
    std::size_t bytes = sizeof(json);
    if (record.is_string()) {
        bytes += sizeof(json::string_t) + string_heap(record.get_ref<const json::string_t&>());
    } else if (record.is_object()) {
        bytes += sizeof(json::object_t);
        for (const auto& [key, value] : record.get_ref<const json::object_t&>()) {
            bytes += node + sizeof(json::string_t) + string_heap(key) + held_bytes(value);
        }
    } else if (record.is_array()) {
        const auto& items = record.get_ref<const json::array_t&>();
        // Only the spare slots are added here, since used ones are counted by the recursive calls.
        // An array of 3 items with capacity 4 adds one slot here and three in the loop.
        bytes += sizeof(json::array_t) + (items.capacity() - items.size()) * sizeof(json);
        for (const json& item : items) {
            bytes += held_bytes(item);
        }
    }
    return bytes;
}

std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    field(out, text);
    return out;
}

// Writes one source_records line. Numbers skip the escaping because their digits never need it,
// and the two optional columns at the end become null when they are unset.
void rec_line(std::string& out, const RecLine& line) {
    field(out, line.source);
    tab(out);
    field(out, line.source_id);
    tab(out);
    out += std::to_string(line.version);
    tab(out);
    field(out, line.raw);
    tab(out);
    field(out, line.raw_sha256);
    tab(out);
    field(out, line.run_id);
    tab(out);
    out += std::to_string(line.row_no);
    tab(out);
    line.work_id ? field(out, *line.work_id) : null_field(out);
    tab(out);
    line.held_reason ? field(out, *line.held_reason) : null_field(out);
    out += '\n';
}

void add_work_line(std::string& out, const AddWorkLine& line) {
    field(out, line.set_id);
    tab(out);
    out += std::to_string(line.n);
    out += "\tadd_work\t";
    field(out, line.work_id);
    tab(out);
    field(out, line.source);
    tab(out);
    field(out, line.source_id);
    // An add_work row has no fact to carry, so its last six columns, from field to confidence, are
    // null.
    out += "\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\n";
}

// Holds the part of a fact line that does not depend on the set or its number. That lets
// prepare_batch build it before those are known, and write_prepared put a fact_head in front
// later.
void fact_tail(std::string& out,
               std::string_view field_name,
               std::string_view value,
               std::string_view reference) {
    field(out, field_name);
    tab(out);
    // The value is encoded twice: first as a JSON string, quotes included, then escaped for COPY.
    // COPY strips the outer layer on loading, so the column receives JSON text; the value 1889
    // arrives as "1889" with its quotes.
    field(out, json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace));
    out += "\tmuseum\tmuseum\t";
    field(out, reference);
    out += "\t\\N\n";
}

namespace {

// The part of a fact line before its field: set, number, kind, work and the two empty source
// columns.
void fact_head(std::string& out,
               std::string_view set_id,
               std::int64_t n,
               std::string_view work_id) {
    field(out, set_id);
    tab(out);
    out += std::to_string(n);
    out += "\tfact\t";
    field(out, work_id);
    out += "\t\\N\t\\N\t";
}

} // namespace

void fact_line(std::string& out, const FactLine& line) {
    fact_head(out, line.set_id, line.n, line.work_id);
    fact_tail(out, line.field, line.value, line.reference);
}

// Picks the most restrictive of the matching rules, not the first. With matches for cc0 (1),
// restricted (3) and attribution (2), restricted wins. The second part of the result says what
// decided: the tested column, "rule" for a condition that is not a single test, or "default" when
// no rule matched.
std::pair<mapping::Rights, std::string> proposed_rights(const mapping::Mapping& mapping,
                                                        const mapping::Record& record) {
    std::optional<std::pair<mapping::Rights, std::string>> chosen;
    for (const mapping::Rule& rule : mapping.rights.rules) {
        if (!rule.when.matches(record)) {
            continue;
        }
        // A rights word that does not parse counts as unknown, level 0, so it loses to a matching
        // rule with a recognised word but still keeps the default from being used.
        const mapping::Rights rights =
            mapping::parse_rights(rule.rights).value_or(mapping::Rights::unknown);
        std::string description = std::holds_alternative<mapping::Test>(rule.when.form)
                                      ? std::get<mapping::Test>(rule.when.form).column
                                      : std::string("rule");
        // The strict comparison lets the earlier rule keep its place on a tie, so rule order
        // decides between cc0 and public_domain.
        if (!chosen || level(rights) > level(chosen->first)) {
            chosen.emplace(rights, std::move(description));
        }
    }
    if (!chosen) {
        chosen.emplace(
            mapping::parse_rights(mapping.rights.default_word).value_or(mapping::Rights::unknown),
            "default");
    }
    return *chosen;
}

// Gives the corroboration check the last word. When it changes the proposed rights, the column
// that suggested them no longer explains the result, so the description is replaced along with
// them.
std::pair<mapping::Rights, std::string>
rights_with_column(const mapping::Mapping& mapping,
                   const mapping::Record& record,
                   std::chrono::system_clock::time_point now) {
    std::pair<mapping::Rights, std::string> chosen = proposed_rights(mapping, record);
    const mapping::Rights corroborated = mapping.corroborate(record, chosen.first, now);
    if (corroborated != chosen.first) {
        return {corroborated, "rights: public domain needs a second source"};
    }
    return chosen;
}

// Gathers a record's facts in a fixed order: mapped fields, rights, basis, statement, picture. A
// source that yields no value yields no fact, but rights are stated for each record, even if only
// as unknown. This order is also the order in which the facts are numbered when staged.
std::vector<Fact> facts_of(const mapping::Mapping& mapping,
                           const mapping::Record& record,
                           std::chrono::system_clock::time_point now) {
    std::vector<Fact> facts;
    for (const auto& [name, from] : mapping.fields) {
        if (std::optional<std::string> value = from.value(record)) {
            facts.push_back(
                Fact{.field = name, .value = std::move(*value), .description = column_of(from)});
        }
    }
    auto [rights, decided_by] = rights_with_column(mapping, record, now);
    facts.push_back(Fact{.field = "rights",
                         .value = std::string(mapping::word_of(rights)),
                         .description = std::move(decided_by)});
    // The basis is asked for with the rights left after corroboration, not those first proposed,
    // so the two facts agree.
    if (std::optional<std::string> basis = mapping.rights_basis(record, rights, now)) {
        facts.push_back(Fact{.field = "rights_basis",
                             .value = std::move(*basis),
                             .description = mapping.rights.death_year_from.value_or("")});
    }
    if (std::optional<std::string> statement = mapping.statement_of(record);
        statement && !statement->empty()) {
        facts.push_back(Fact{.field = "rights_statement",
                             .value = std::move(*statement),
                             .description = mapping.rights.statement_from.value_or("")});
    }
    if (mapping.picture) {
        if (std::optional<std::string> picture = mapping.picture->value(record)) {
            facts.push_back(Fact{.field = "picture_path",
                                 .value = std::move(*picture),
                                 .description = column_of(*mapping.picture)});
        }
    }
    return facts;
}

// Names the first fact whose value is over the limit, measured in bytes before JSON encoding; a
// value of exactly the limit passes. One such value holds back the whole record, so a work is not
// staged with part of its facts.
std::optional<std::string> long_value_in(const std::vector<Fact>& facts) {
    for (const Fact& fact : facts) {
        if (fact.value.size() > common::longest_value_bytes) {
            return common::long_value_reason(fact.field);
        }
    }
    return std::nullopt;
}

// With no lines it succeeds without starting a COPY, which is the normal case for staged rows when
// a batch brought no changes. It commits nothing itself; the lines become lasting only when the
// caller's transaction commits.
Result<void> copy_lines(door::pg::Connection& connection,
                        std::string_view copy_statement,
                        std::string_view lines) {
    if (lines.empty()) {
        return {};
    }
    TC_ASSIGN_OR_RETURN(door::pg::CopyWriter writer,
                        detail::db(connection.copy_from(copy_statement)));
    TC_TRY(detail::db(writer.write_lines(lines)));
    TC_TRY(detail::db(writer.finish()));
    return {};
}

std::string record_origin(std::string_view source, std::string_view source_id) {
    return fmt::format("record:{}/{}", source, source_id);
}

// Works from its arguments alone, without the database or the run's state. Set ids, row numbers
// and versions are therefore absent from the result and are filled in by write_prepared.
PreparedBatch prepare_batch(const Batch& batch,
                            const mapping::Mapping& mapping,
                            std::chrono::system_clock::time_point now) {
    PreparedBatch prepared;
    prepared.held.reserve(batch.held.size());
    for (const auto& [record, reason] : batch.held) {
        PreparedHeld one{.raw = canonical_text(record), .raw_sha256 = {}, .reason = reason};
        one.raw_sha256 = common::sha256_hex(one.raw);
        prepared.held.push_back(std::move(one));
    }
    prepared.records.reserve(batch.records.size());
    for (const json& record : batch.records) {
        PreparedRecord one;
        one.raw = canonical_text(record);
        one.raw_sha256 = common::sha256_hex(one.raw);
        one.id = mapping.identifier.value(record);
        // A record held here joins the end of the held list and so leaves the readable ones. As
        // held records are numbered first, its row number comes before those of readable records
        // that preceded it in the batch.
        if (one.id && one.id->size() > longest_identifier_bytes) {
            prepared.held.push_back(PreparedHeld{.raw = std::move(one.raw),
                                                 .raw_sha256 = std::move(one.raw_sha256),
                                                 .reason = std::string(long_identifier_reason)});
            continue;
        }
        // A record without an identifier stays in the list with no work id and no facts;
        // write_prepared later keeps it as held under its row number.
        if (one.id) {
            const std::vector<Fact> facts = facts_of(mapping, record, now);
            if (std::optional<std::string> reason = long_value_in(facts)) {
                prepared.held.push_back(PreparedHeld{.raw = std::move(one.raw),
                                                     .raw_sha256 = std::move(one.raw_sha256),
                                                     .reason = std::move(*reason)});
                continue;
            }
            one.work_id = common::work_id(mapping.source, *one.id);
            const std::string origin = record_origin(mapping.source, *one.id);
            for (const Fact& fact : facts) {
                // The reference leads from a fact back to its origin: a source "met", identifier
                // "42" and description "Title" give "record:met/42#Title".
                const std::string reference = origin + "#" + fact.description;
                fact_tail(one.fact_tails, fact.field, fact.value, reference);
                // The tails share one string, and only their end offsets are kept. Tails of 40 and
                // 35 bytes give the ends 40 and 75, from which write_prepared cuts them apart
                // again.
                one.fact_ends.push_back(one.fact_tails.size());
            }
        }
        prepared.records.push_back(std::move(one));
    }
    prepared.unreadable = batch.unreadable;
    return prepared;
}

Result<void> write_prepared(const PreparedBatch& batch,
                            const std::string& source,
                            const json& cursor,
                            door::Pool& pool,
                            DriverState& state) {
    // The lookup, both COPYs and the run's update use this one leased connection, so they belong
    // to the same transaction. An early return on failure leaves before the commit.
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, detail::db(lease->begin()));
    // Numbering goes on in a local copy that reaches the state only after the commit, so a failed
    // batch does not move last_n.
    std::int64_t counter = state.last_n;

    // Row numbers follow the order of handling: held records, then readable ones, then unreadable
    // rows.
    const std::int64_t first_row = state.rows_read + 1;
    const auto held_count = static_cast<std::int64_t>(batch.held.size());
    const auto readable_count = static_cast<std::int64_t>(batch.records.size());

    // These keys have to match the ones the loops below arrive at by counting rows_read, or the
    // lookup would miss versions already kept. With 100 rows read before, 2 held, 3 readable and 1
    // unreadable, the held rows are 101 and 102, the readable ones 103 to 105 and the unreadable
    // one 106.
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (std::int64_t i = 0; i < held_count; ++i) {
        ids.push_back(row_key(first_row + i));
    }
    for (std::int64_t i = 0; i < readable_count; ++i) {
        const PreparedRecord& one = batch.records[static_cast<std::size_t>(i)];
        ids.push_back(one.id ? *one.id : row_key(first_row + held_count + i));
    }
    for (std::size_t i = 0; i < batch.unreadable.size(); ++i) {
        ids.push_back(
            row_key(first_row + held_count + readable_count + static_cast<std::int64_t>(i)));
    }

    // Rows without an identifier are keyed "row:{n}" and versioned like identified records, so a
    // later bring-in of the same source neither collides with the rows an earlier one kept nor
    // doubles them. A record is compared with what the library holds: the newest version whose set
    // was applied (and not undone), or one this run kept in an earlier batch. A version waiting in
    // a set that was never applied, or whose set was discarded or undone, holds nothing back, so
    // reading a file again while its first read waits for review stages the same changes again. A
    // changed record whose work is not in the collection (its set waits, or its apply failed) adds
    // the work again; the apply adds a work once. New versions always follow the highest kept one.
    if (!ids.empty()) {
        // The highest version is taken over all kept rows, while the hash comes only from the
        // newest row that passes the filter. If version 3 waits in an unapplied set of another run
        // and version 2 was applied, the result is version 3 with the hash of version 2. If no row
        // passes, the hash is null and in_library becomes false. The left joins keep rows without
        // a run or a set in the version count.
        TC_ASSIGN_OR_RETURN(door::pg::Rows rows,
                            detail::db(lease->exec(
                                R"sql(SELECT s.source_id, max(s.version),
                             (array_agg(s.raw_sha256 ORDER BY s.version DESC)
                                  FILTER (WHERE x.state = 'applied' OR s.import_run_id = $3))[1],
                             EXISTS (SELECT 1 FROM art_works w
                                     WHERE w.source = $1 AND w.source_id = s.source_id)
                      FROM source_records s
                      LEFT JOIN import_runs r ON r.id = s.import_run_id
                      LEFT JOIN trezzolane_workspace.staged_sets x ON x.set_id = r.set_id
                      WHERE s.source = $1 AND s.source_id = ANY($2)
                      GROUP BY s.source_id)sql",
                                {source, common::text_array(ids), state.run_id})));
        for (int row = 0; row < rows.row_count(); ++row) {
            TC_ASSIGN_OR_RETURN(const std::int64_t version, rows.int64(row, 1));
            state.known.try_emplace(std::string(rows.text(row, 0)),
                                    KnownVersion{.version = static_cast<std::int32_t>(version),
                                                 .raw_sha256 = std::string(rows.text(row, 2)),
                                                 .in_library = !rows.is_null(row, 2),
                                                 .has_work = rows.text(row, 3) == "t"});
        }
    }
    state.peak_known = std::max<std::uint64_t>(state.peak_known, state.known.size());

    std::string records;
    std::string staged;
    records.reserve(batch.size() * 512);
    staged.reserve(batch.records.size() * 1024);
    // The records of this batch unchanged since the last bring-in.
    std::int64_t unchanged = 0;

    // A row kept without a work: versioned under its row key, nothing staged.
    auto keep_held =
        [&](const std::string& raw, const std::string& raw_sha256, const std::string& reason) {
            state.rows_read += 1;
            state.rows_held += 1;
            const std::string key = row_key(state.rows_read);
            Result<Decision> decision = decide(state.known, key, raw_sha256);
            if (!decision) {
                return; // the same row as last time: kept already
            }
            rec_line(records,
                     RecLine{.source = source,
                             .source_id = key,
                             .version = decision->version,
                             .raw = raw,
                             .raw_sha256 = raw_sha256,
                             .run_id = state.run_id,
                             .row_no = state.rows_read,
                             .work_id = std::nullopt,
                             .held_reason = reason});
        };

    for (const PreparedHeld& held : batch.held) {
        keep_held(held.raw, held.raw_sha256, held.reason);
    }

    for (const PreparedRecord& one : batch.records) {
        if (!one.id) {
            keep_held(one.raw, one.raw_sha256, "no identifier");
            continue;
        }
        state.rows_read += 1;
        const std::int64_t row_no = state.rows_read;
        // Failure here means there is nothing new to keep, not that the batch went wrong, so the
        // loop moves on to the next record.
        Result<Decision> decision = decide(state.known, *one.id, one.raw_sha256);
        if (!decision) {
            // Each handled row raises rows_read and exactly one of rows_in and rows_held, so the
            // totals add up. Unchanged records go under held, and the separate count tells them
            // apart.
            state.rows_held += 1; // unchanged since it was last kept
            unchanged += 1;
            continue;
        }
        state.rows_in += 1;
        rec_line(records,
                 RecLine{.source = source,
                         .source_id = *one.id,
                         .version = decision->version,
                         .raw = one.raw,
                         .raw_sha256 = one.raw_sha256,
                         .run_id = state.run_id,
                         .row_no = row_no,
                         .work_id = one.work_id,
                         .held_reason = std::nullopt});
        if (decision->is_new) {
            // The work takes its number before its facts do, so within the set it stands ahead of
            // the rows that refer to it. With last_n at 10 and two facts, the work is 11 and the
            // facts are 12 and 13.
            counter += 1;
            add_work_line(staged,
                          AddWorkLine{.set_id = state.set_id,
                                      .n = counter,
                                      .work_id = one.work_id,
                                      .source = source,
                                      .source_id = *one.id});
        }
        std::size_t tail_from = 0;
        // A changed record stages all its facts again, not only those that differ. Each end offset
        // becomes the start of the next tail, so the ends have to be in rising order, as
        // prepare_batch leaves them.
        for (const std::size_t tail_end : one.fact_ends) {
            counter += 1;
            fact_head(staged, state.set_id, counter, one.work_id);
            staged.append(one.fact_tails, tail_from, tail_end - tail_from);
            tail_from = tail_end;
        }
    }

    // An unreadable row has no record to store, so an empty object stands in for it. These rows
    // share one hash, so a different reason alone does not make the same row number look changed.
    static const std::string empty_raw = "{}";
    static const std::string empty_raw_sha256 = common::sha256_hex(empty_raw);
    for (const std::string& reason : batch.unreadable) {
        keep_held(empty_raw, empty_raw_sha256, "unreadable row: " + reason);
    }

    if (Result<void> copied = copy_lines(*lease, copy_source_records, records); !copied) {
        return common::fail("copy source_records: " + copied.failure_text());
    }
    TC_TRY(copy_lines(*lease, copy_staged_rows, staged));
    // The unchanged records are added to the run's count (which stays null for a run made before
    // they were counted).
    TC_TRY(detail::db(lease->exec(
        "UPDATE import_runs SET rows_read = $2, rows_in = $3, rows_held = $4, cursor = $5, "
        "rows_unchanged = rows_unchanged + $6 WHERE id = $1",
        {state.run_id,
         state.rows_read,
         state.rows_in,
         state.rows_held,
         cursor.dump(-1, ' ', false, json::error_handler_t::replace),
         unchanged})));
    TC_TRY(detail::db(transaction.commit()));

    state.last_n = counter;
    state.peak_known = std::max<std::uint64_t>(state.peak_known, state.known.size());
    // The map is emptied because the next batch looks up its own keys. An entry left behind would
    // win over the fresh lookup, since try_emplace does not replace an existing key; clearing also
    // keeps memory tied to the batch and not the whole run.
    state.known.clear();
    return {};
}

Result<void> write_batch(const Batch& batch,
                         const mapping::Mapping& mapping,
                         const json& cursor,
                         door::Pool& pool,
                         DriverState& state,
                         std::chrono::system_clock::time_point now) {
    return write_prepared(prepare_batch(batch, mapping, now), mapping.source, cursor, pool, state);
}

// Hashes the file in pieces of 1 MiB, so its size does not matter for memory, and feeds any side
// files into the same digest. The result covers content only, not file names.
Result<std::string> file_sha256(const std::filesystem::path& path) {
    common::Sha256 digest;
    std::vector<char> buffer(1'048'576);
    auto feed = [&](const std::filesystem::path& file) -> Result<void> {
        // O_NONBLOCK keeps the open from waiting forever on a named pipe with no writer; the check
        // for a regular file can only come after the open, as it works on the descriptor.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return common::fail(
                fmt::format("reading {}: {}", file.string(), common::errno_text(errno)));
        }
        if (auto refused = common::not_regular_file(fd, file)) {
            ::close(fd);
            return common::fail(*refused);
        }
        while (true) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // The error number is saved first because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                return common::fail(common::errno_text(error));
            }
            if (got == 0) {
                break;
            }
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        ::close(fd);
        return {};
    };
    TC_TRY(feed(path));
    // SQLite can hold recent changes in a -wal file beside the database, so hashing the main file
    // alone could miss them. The order is fixed because the digest depends on it. A missing or
    // empty side file is skipped, which gives the same hash in both cases.
    for (const char* suffix : {"-wal", "-journal"}) {
        std::filesystem::path sibling = path;
        sibling += suffix;
        std::error_code error;
        const auto size = std::filesystem::file_size(sibling, error);
        if (!error && size != 0) {
            TC_TRY(feed(sibling));
        }
    }
    return digest.hex_digest();
}

// Hashes the mapping's compact text, so two mappings that print the same text count as the same.
Result<std::string> mapping_sha256(const mapping::Mapping& mapping) {
    return common::sha256_hex(mapping::to_compact_text(mapping));
}

} // namespace import::intake::engine

namespace import::intake {

// Lifts the members of a JSON object stored as text in one column up into the record. A record
// that is not an object, or lacks the column, comes back unchanged; a column that is present but
// null or a number is an error.
common::Result<nlohmann::json> merge_json_column(const mapping::Mapping& mapping,
                                                 nlohmann::json record) {
    if (!mapping.reader.record_json_column) {
        return record;
    }
    const std::string& column = *mapping.reader.record_json_column;
    if (!record.is_object()) {
        return record;
    }
    auto found = record.find(column);
    if (found == record.end()) {
        return record;
    }
    if (!found->is_string()) {
        return common::fail(fmt::format("column '{}' is not text", column));
    }
    auto parsed = jsonl_source::parse_value(found->get_ref<const std::string&>());
    if (!parsed) {
        return common::fail(
            fmt::format("column '{}' does not parse as JSON: {}", column, parsed.failure_text()));
    }
    if (!parsed->is_object()) {
        return common::fail(fmt::format("column '{}' is JSON but not an object", column));
    }
    for (auto& [key, value] : parsed->items()) {
        // The inner value wins when both have the key. A record with id 1 and a column "data"
        // holding {"id": 2, "title": "A"} ends with id 2 and title "A", and "data" itself stays
        // unless the inner object has a member of that name.
        record[key] = std::move(value);
    }
    return record;
}

} // namespace import::intake
