#include "rings/ring1/change.hpp"

namespace rings::ring1 {

namespace {

template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

} // namespace

std::string_view promotion_action(const Change& change) {
    return std::visit(
        Overloaded{
            [](const UpsertFact&) { return std::string_view("promote_fact_set"); },
            [](const RemoveFact&) { return std::string_view("promote_fact_remove"); },
            [](const SetActive&) { return std::string_view("promote_publish_toggle"); },
            [](const WithdrawWork&) { return std::string_view("promote_withdraw_work"); },
            [](const AddWork&) { return std::string_view("promote_add_work"); },
            [](const RestoreFact&) { return std::string_view("rollback_restore_fact"); },
            [](const RestoreWork&) { return std::string_view("rollback_restore_work"); },
            [](const PurgeWork&) { return std::string_view("rollback_purge_work"); },
        },
        change);
}

std::optional<std::string> promotion_field(const Change& change) {
    using Field = std::optional<std::string>;
    return std::visit(Overloaded{
                          [](const UpsertFact& c) -> Field { return c.field; },
                          [](const RemoveFact& c) -> Field { return c.field; },
                          [](const SetActive&) -> Field { return std::nullopt; },
                          [](const WithdrawWork&) -> Field { return "withdrawn"; },
                          [](const AddWork&) -> Field { return "work:add"; },
                          [](const RestoreFact& c) -> Field { return c.field; },
                          [](const RestoreWork&) -> Field { return "work:restore"; },
                          [](const PurgeWork&) -> Field { return "work:purge"; },
                      },
                      change);
}

std::optional<std::string> promotion_value(const Change& change) {
    using Value = std::optional<std::string>;
    return std::visit(Overloaded{
                          [](const UpsertFact& c) -> Value { return c.value; },
                          [](const RemoveFact&) -> Value { return std::nullopt; },
                          [](const SetActive& c) -> Value { return c.active ? "true" : "false"; },
                          [](const WithdrawWork& c) -> Value { return c.reason; },
                          [](const AddWork& c) -> Value { return std::to_string(c.fields.size()); },
                          [](const RestoreFact& c) -> Value { return c.value; },
                          [](const RestoreWork&) -> Value { return "prior row restored"; },
                          [](const PurgeWork&) -> Value { return "retract (rollback purge)"; },
                      },
                      change);
}

const std::string& work_of(const Change& change) {
    return std::visit([](const auto& c) -> const std::string& { return c.work_id; }, change);
}

} // namespace rings::ring1
