#include "rings/promotion/send_figure.hpp"

#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "rings/ring1/group_reads.hpp"
#include "rings/ring1/release_steps.hpp"

#include <array>
#include <unordered_map>

namespace rings::promotion {

namespace {

namespace ws = workspace;

// What the apply does to one of a work's values that the rule reads.
enum class Op {
    stands,  // the work's own value stays in use
    sets,    // the curator's value, `value`, is in use
    removes, // the curator's value is taken away; what lies beneath is in use
};

struct FieldState {
    Op op = Op::stands;
    std::string value{};
};

// What the changes up to some point do to the values of one work that the rule reads.
struct WorkState {
    FieldState rights{};
    FieldState basis{};
    FieldState license{};
    bool withdrawn = false;
    bool added = false;
    // A fact of the work was written or removed: its row takes the licence in use again.
    bool synced = false;
};

FieldState* field_of(WorkState& state, std::string_view field) {
    if (field == "rights") {
        return &state.rights;
    }
    if (field == "rights_basis") {
        return &state.basis;
    }
    if (field == "license") {
        return &state.license;
    }
    return nullptr;
}

// The work whose values the rule reads `change` may alter, with its state in `states` brought up
// to date; none for a change of no work's facts. Hiding, the one other thing the rule reads, is
// never a staged change.
std::optional<std::string> alter(const ws::Change& change,
                                 std::unordered_map<std::string, WorkState>& states) {
    const auto& value = change.value();
    if (const auto* upsert = std::get_if<ws::UpsertFact>(&value)) {
        WorkState& state = states[upsert->work_id];
        state.synced = true;
        if (FieldState* field = field_of(state, upsert->field)) {
            *field = {Op::sets, upsert->value};
        }
        return upsert->work_id;
    }
    if (const auto* remove = std::get_if<ws::RemoveFact>(&value)) {
        WorkState& state = states[remove->work_id];
        state.synced = true;
        if (FieldState* field = field_of(state, remove->field)) {
            *field = {Op::removes, {}};
        }
        return remove->work_id;
    }
    if (const auto* withdraw = std::get_if<ws::WithdrawWork>(&value)) {
        WorkState& state = states[withdraw->work_id];
        state.withdrawn = true;
        state.synced = true;
        return withdraw->work_id;
    }
    if (const auto* add = std::get_if<ws::AddWork>(&value)) {
        WorkState& state = states[add->work_id];
        state.added = true;
        state.synced = true;
        for (const auto& [field, text] : add->fields) {
            if (FieldState* set = field_of(state, field)) {
                *set = {Op::sets, text};
            }
        }
        return add->work_id;
    }
    return std::nullopt;
}

// A licence or rights fact set or removed: the apply checks at once the live releases that wrote
// its work.
struct LicenceOrRights {
    std::string work_id;
    bool licence_removed = false;
};

std::optional<LicenceOrRights> licence_or_rights(const ws::Change& change) {
    if (const auto* upsert = std::get_if<ws::UpsertFact>(&change.value())) {
        if (upsert->field == "license" || upsert->field == "rights") {
            return LicenceOrRights{.work_id = upsert->work_id};
        }
    } else if (const auto* remove = std::get_if<ws::RemoveFact>(&change.value())) {
        if (remove->field == "license" || remove->field == "rights") {
            return LicenceOrRights{.work_id = remove->work_id,
                                   .licence_removed = remove->field == "license"};
        }
    }
    return std::nullopt;
}

// One state a work is asked about: its values as the changes up to that point leave them.
struct Question {
    std::string work_id;
    const WorkState* state = nullptr; // none: every value as it stands
};

struct Answer {
    bool allowed = false;
    std::string reason;
};

const char* op_text(Op op) {
    switch (op) {
    case Op::sets:
        return "set";
    case Op::removes:
        return "remove";
    case Op::stands:
        break;
    }
    return nullptr;
}

// The rule's answer for each question, in their order, in one statement.
RingResult<std::vector<Answer>> ask(const std::vector<Question>& questions,
                                    const ring1::SourceDb& db) {
    // works, then the operation and value of rights, basis and licence, then withdrawn and added.
    std::array<std::string, 9> columns;
    for (std::string& column : columns) {
        column = "{";
    }
    const WorkState standing;
    for (const Question& question : questions) {
        const WorkState& state = question.state != nullptr ? *question.state : standing;
        common::append_array_element(columns[0], question.work_id);
        std::size_t at = 1;
        for (const FieldState* field : {&state.rights, &state.basis, &state.license}) {
            const char* op = op_text(field->op);
            if (op == nullptr && field == &state.license && state.synced) {
                op = "follow";
            }
            common::append_array_element(
                columns[at], op != nullptr ? std::optional<std::string_view>(op) : std::nullopt);
            common::append_array_element(columns[at + 1],
                                         field->op == Op::sets
                                             ? std::optional<std::string_view>(field->value)
                                             : std::nullopt);
            at += 2;
        }
        common::append_array_element(columns[7], state.withdrawn ? "t" : "f");
        common::append_array_element(columns[8], state.added ? "t" : "f");
    }
    std::vector<door::pg::Param> params;
    params.reserve(columns.size());
    for (std::string& column : columns) {
        column += '}';
        params.emplace_back(std::move(column));
    }
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        db.query(R"sql(
        SELECT m.allowed, m.reason
        FROM may_send_staged($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[],
                             $6::text[], $7::text[], $8::boolean[], $9::boolean[]) m
        ORDER BY m.n)sql",
                                 std::span<const door::pg::Param>(params)));
    if (static_cast<std::size_t>(rows.row_count()) != questions.size()) {
        return database_error("may_send_staged returned no row");
    }
    std::vector<Answer> answers;
    answers.reserve(questions.size());
    for (int row = 0; row < rows.row_count(); ++row) {
        answers.push_back(Answer{.allowed = rows.text(row, 0) == "t",
                                 .reason = std::string(rows.value(row, 1).value_or(""))});
    }
    return answers;
}

// A change that alters a work's values the rule reads, with the work's state right after it.
struct Altered {
    std::size_t index = 0;
    std::string work_id;
    WorkState state;
};

// The items of the file that the send `changes[k]` leaves once every change is applied.
RingResult<std::vector<FileItem>> items_left(std::span<const ws::Change* const> changes,
                                             std::size_t k,
                                             const std::vector<Altered>& timeline,
                                             const ring1::SourceDb& db) {
    const auto& send = std::get<ws::SendRelease>(changes[k]->value());

    // The group's works as the changes before the send leave them.
    std::optional<std::vector<std::string>> staged_items;
    for (std::size_t j = 0; j < k; ++j) {
        if (const auto* items = std::get_if<ws::GroupSetItems>(&changes[j]->value());
            items != nullptr && items->group_id == send.group_id) {
            staged_items = items->work_ids_in_order;
        }
    }
    std::vector<std::string> items;
    if (staged_items) {
        items = std::move(*staged_items);
    } else {
        TC_ASSIGN_OR_RETURN(items, ring1::read_items(db, send.group_id));
    }
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < items.size(); ++i) {
        position.emplace(items[i], i);
    }

    // Each work as the send finds it, then each of the group's works again after every later
    // change that alters it.
    std::unordered_map<std::string, const WorkState*> at_send;
    std::vector<const Altered*> later;
    for (const Altered& altered : timeline) {
        if (!position.contains(altered.work_id)) {
            continue;
        }
        if (altered.index < k) {
            at_send[altered.work_id] = &altered.state;
        } else {
            later.push_back(&altered);
        }
    }
    std::vector<Question> questions;
    questions.reserve(items.size() + later.size());
    for (const std::string& work : items) {
        const auto found = at_send.find(work);
        questions.push_back(
            Question{.work_id = work, .state = found != at_send.end() ? found->second : nullptr});
    }
    for (const Altered* altered : later) {
        questions.push_back(Question{.work_id = altered->work_id, .state = &altered->state});
    }
    TC_ASSIGN_OR_RETURN(const std::vector<Answer> answers, ask(questions, db));

    // The send writes the works the rule allows then and holds the others with its reason.
    std::vector<std::optional<std::string>> held(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!answers[i].allowed) {
            held[i] = answers[i].reason;
        }
    }
    // The later changes in the apply's order. `unsendable` holds the written works whose latest
    // answer is that they may no longer be sent, with that answer. A licence or rights change of a
    // written work rebuilds the file when it removed the licence or the work may no longer be sent:
    // the work is held as left out, and every other written work that may no longer be sent is
    // held with the rule's reason.
    std::unordered_map<std::size_t, const Answer*> unsendable;
    std::size_t next = 0;
    for (std::size_t j = k + 1; j < changes.size(); ++j) {
        const Answer* now = nullptr;
        for (; next < later.size() && later[next]->index == j; ++next) {
            now = &answers[items.size() + next];
            const std::size_t i = position.at(later[next]->work_id);
            if (held[i]) {
                continue;
            }
            if (now->allowed) {
                unsendable.erase(i);
            } else {
                unsendable[i] = now;
            }
        }
        const auto checked = licence_or_rights(*changes[j]);
        if (!checked) {
            continue;
        }
        const auto at = position.find(checked->work_id);
        if (at == position.end() || held[at->second]) {
            continue;
        }
        if (!checked->licence_removed && (now == nullptr || now->allowed)) {
            continue;
        }
        held[at->second] = std::string(ring1::left_out_reason);
        unsendable.erase(at->second);
        for (const auto& [i, answer] : unsendable) {
            held[i] = answer->reason;
        }
        unsendable.clear();
    }
    // When the apply ends, every written work that a change of it made unsendable is held as left
    // out.
    for (const auto& [i, answer] : unsendable) {
        held[i] = std::string(ring1::left_out_reason);
    }

    std::vector<FileItem> file;
    file.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        file.push_back(FileItem{.work_id = std::move(items[i]), .held = std::move(held[i])});
    }
    return file;
}

} // namespace

SendFigure figure_of(std::span<const FileItem> items) {
    SendFigure figure;
    std::string lines;
    for (const FileItem& item : items) {
        lines += item.work_id;
        if (item.held) {
            ++figure.held;
            lines += " held ";
            lines += *item.held;
        } else {
            ++figure.written;
            lines += " written";
        }
        lines += '\n';
    }
    figure.digest = common::sha256_hex(lines);
    return figure;
}

RingResult<std::vector<std::optional<SendFigure>>>
send_figures(std::span<const ws::Change* const> changes, const ring1::SourceDb& db) {
    std::vector<std::optional<SendFigure>> figures(changes.size());
    bool any = false;
    std::unordered_map<std::string, WorkState> states;
    std::vector<Altered> timeline;
    for (std::size_t j = 0; j < changes.size(); ++j) {
        any = any || std::holds_alternative<ws::SendRelease>(changes[j]->value());
        if (auto work = alter(*changes[j], states)) {
            WorkState state = states.at(*work);
            timeline.push_back(Altered{.index = j, .work_id = std::move(*work), .state = state});
        }
    }
    if (!any) {
        return figures;
    }
    for (std::size_t k = 0; k < changes.size(); ++k) {
        if (std::holds_alternative<ws::SendRelease>(changes[k]->value())) {
            TC_ASSIGN_OR_RETURN(const std::vector<FileItem> items,
                                items_left(changes, k, timeline, db));
            figures[k] = figure_of(items);
        }
    }
    return figures;
}

RingResult<std::optional<SendFigure>> written_figure(door::pg::Connection& in_transaction,
                                                     std::string_view group_id,
                                                     std::string_view place,
                                                     std::string_view batch) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        in_transaction.exec(R"sql(
        SELECT i.work_id::text, i.sent, coalesce(i.held_reason, '')
        FROM releases r
        LEFT JOIN release_items i ON i.release_id = r.id
        WHERE r.group_id = $1::uuid AND r.place = $2 AND r.state = 'live' AND r.receipt = $3
        ORDER BY i.position)sql",
                                            {group_id, place, batch}));
    if (rows.row_count() == 0) {
        return std::optional<SendFigure>();
    }
    std::vector<FileItem> items;
    items.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        if (rows.is_null(row, 0)) {
            continue; // a release of no works
        }
        FileItem item{.work_id = std::string(rows.text(row, 0))};
        if (rows.text(row, 1) != "t") {
            item.held = std::string(rows.text(row, 2));
        }
        items.push_back(std::move(item));
    }
    return std::optional<SendFigure>(figure_of(items));
}

} // namespace rings::promotion
