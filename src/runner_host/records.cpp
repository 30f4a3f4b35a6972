#include "runner_host/records.hpp"

#include "common/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace runner_host::records {
namespace {

using json = nlohmann::json;

struct OrderNames {
    Order order;
    std::string_view page;
    std::string_view stored;
    std::string_view order_by;
};

constexpr std::array<OrderNames, 5> orders = {{
    {Order::arrival, "Arrival", "arrival", "w.seq ASC, w.id"},
    {Order::title, "Title", "title", "w.title ASC NULLS LAST, w.id"},
    {Order::artist, "Artist", "artist", "w.artist_display ASC NULLS LAST, w.id"},
    {Order::date, "Date", "date", "w.date_text ASC NULLS LAST, w.id"},
    {Order::changed, "Changed", "changed", "w.updated_at DESC, w.id"},
}};

const OrderNames& names_of(Order order) {
    return *std::find_if(orders.begin(), orders.end(), [&](const OrderNames& names) {
        return names.order == order;
    });
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// The UUID held by the key, when it is UUID text.
std::optional<std::string> uuid_member(const json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) {
        return std::nullopt;
    }
    const auto& text = found->get_ref<const std::string&>();
    if (!common::is_uuid(text)) {
        return std::nullopt;
    }
    return lowered(text);
}

// The JSON type as the reader names it in its errors.
std::string type_words(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::string:
        return fmt::format("string \"{}\"", value.get<std::string>());
    case json::value_t::binary:
    case json::value_t::discarded:
        return "value";
    }
    return "value";
}

common::Result<Order> order_named(std::string_view name) {
    for (const OrderNames& names : orders) {
        if (names.page == name) {
            return names.order;
        }
    }
    return common::fail("unknown variant `{}`, expected one of `Arrival`, `Title`, `Artist`, "
                        "`Date`, `Changed`",
                        name);
}

} // namespace

common::Result<Scope> scope_from_value(const json& value) {
    if (value.is_object()) {
        if (auto id = uuid_member(value, "selection_id")) {
            return Scope{
                .kind = Scope::Kind::selection, .id = std::move(*id), .whole_library = false};
        }
        if (auto id = uuid_member(value, "group_id")) {
            return Scope{.kind = Scope::Kind::group, .id = std::move(*id), .whole_library = false};
        }
        if (const auto found = value.find("whole_library");
            found != value.end() && found->is_boolean()) {
            return Scope{
                .kind = Scope::Kind::whole_library, .id = {}, .whole_library = found->get<bool>()};
        }
    }
    return common::fail(std::string(scope_mismatch));
}

nlohmann::ordered_json to_json(const Scope& scope) {
    switch (scope.kind) {
    case Scope::Kind::selection:
        return {{"selection_id", scope.id}};
    case Scope::Kind::group:
        return {{"group_id", scope.id}};
    case Scope::Kind::whole_library:
        return {{"whole_library", scope.whole_library}};
    }
    return nlohmann::ordered_json::object();
}

std::string_view page_name(Order order) {
    return names_of(order).page;
}

std::string_view stored_name(Order order) {
    return names_of(order).stored;
}

std::string_view order_by(std::optional<Order> order) {
    return names_of(order.value_or(Order::arrival)).order_by;
}

common::Result<std::optional<Order>> order_from_value(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<Order>();
    }
    if (value->is_string()) {
        TC_ASSIGN_OR_RETURN(const Order order, order_named(value->get_ref<const std::string&>()));
        return std::optional<Order>(order);
    }
    if (value->is_object()) {
        if (value->size() != 1) {
            return common::fail(
                "invalid value: map with {} entries, expected map with a single key",
                value->size());
        }
        const auto only = value->begin();
        TC_ASSIGN_OR_RETURN(const Order order, order_named(only.key()));
        if (!only.value().is_null()) {
            return common::fail("invalid type: {}, expected unit", type_words(only.value()));
        }
        return std::optional<Order>(order);
    }
    return common::fail("invalid type: {}, expected enum Order", type_words(*value));
}

nlohmann::ordered_json scope_json(const Scope& scope, std::optional<Order> order) {
    nlohmann::ordered_json stored = to_json(scope);
    stored["order"] = stored_name(order.value_or(Order::arrival));
    return stored;
}

StoredScope scope_from_json(const json& stored) {
    std::optional<Order> order;
    if (stored.is_object()) {
        if (const auto found = stored.find("order"); found != stored.end() && found->is_string()) {
            for (const OrderNames& names : orders) {
                if (names.order != Order::arrival && names.stored == found->get<std::string>()) {
                    order = names.order;
                }
            }
        }
    }
    json copy = stored;
    if (copy.is_object()) {
        copy.erase("order");
    }
    return StoredScope{.scope = scope_from_value(copy), .order = order};
}

bool reported_spend(const json& answer) {
    if (!answer.is_object()) {
        return false;
    }
    const auto found = answer.find("spent_usd");
    if (found == answer.end() || !found->is_number()) {
        return false;
    }
    const double spent = found->get<double>();
    return std::isfinite(spent) && spent >= 0;
}

} // namespace runner_host::records
