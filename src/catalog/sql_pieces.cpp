/*
 * Keeps a statement's text and its parameter list in step, and turns what the server sends back
 * into plain values. Text, arrays and integers are wrapped as shared immutable parameters; a
 * condition is appended together with the parameter it names, and the list is copied out by value
 * when the statement is run. On the way back, a JSON plan is searched recursively for a row
 * estimate, and result rows become vectors.
 */
#include "catalog/sql_pieces.hpp"

#include "common/pg_array.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <limits>

namespace catalog {

Param text_param(std::string value) {
    return std::make_shared<const door::pg::Param>(std::move(value));
}

Param text_array_param(const std::vector<std::string>& values) {
    return std::make_shared<const door::pg::Param>(common::text_array(values));
}

Param int_param(std::int64_t value) {
    return std::make_shared<const door::pg::Param>(value);
}

// Copies each value, so the shared list stays intact and can be bound again.
std::vector<door::pg::Param> as_params(const Params& params) {
    std::vector<door::pg::Param> values;
    values.reserve(params.size());
    for (const Param& param : params) {
        values.push_back(*param);
    }
    return values;
}

std::string like_esc(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // The backslash must be escaped too, or a typed one would take the next character as its
        // literal. For example, 5%_a becomes 5\%\_a.
        if (c == '%' || c == '_' || c == '\\') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

Param like_pattern(std::string_view term) {
    // The outer wildcards are added after escaping, so only they act as wildcards.
    return text_param("%" + like_esc(term) + "%");
}

void push_one_of(std::string& sql,
                 Params& params,
                 std::string_view column,
                 const std::vector<std::string>& values) {
    // An empty list takes the array branch, where the condition matches no row instead of being
    // left out.
    if (values.size() == 1) {
        params.push_back(text_param(values.front()));
        // The value is pushed first, so the size is its placeholder number: with two parameters
        // already there, this one is $3.
        sql += fmt::format(" AND ({} = ${})", column, params.size());
    } else {
        params.push_back(text_array_param(values));
        sql += fmt::format(" AND ({} = ANY(${}))", column, params.size());
    }
}

namespace {

void walk_plan(const nlohmann::json& node, std::optional<std::int64_t>& best) {
    if (!node.is_object()) {
        return;
    }
    const auto relation = node.find("Relation Name");
    const auto rows = node.find("Plan Rows");
    if (relation != node.end() && relation->is_string() &&
        relation->get<std::string>() == "art_works" && rows != node.end()) {
        std::optional<std::int64_t> planned;
        // Unsigned is tested first because the JSON library also counts unsigned numbers as
        // integers; one too large for the signed type is skipped.
        if (rows->is_number_unsigned()) {
            const auto number = rows->get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                planned = static_cast<std::int64_t>(number);
            }
        } else if (rows->is_number_integer()) {
            planned = rows->get<std::int64_t>();
        }
        if (planned) {
            // Nodes planned at 40 and 1200 rows leave 1200; a negative number counts as 0.
            best = std::max(best.value_or(0), *planned);
        }
    }
    const auto children = node.find("Plans");
    if (children != node.end() && children->is_array()) {
        for (const auto& child : *children) {
            walk_plan(child, best);
        }
    }
}

} // namespace

std::optional<std::int64_t> estimate_of(const nlohmann::json& plan) {
    if (!plan.is_array() || plan.empty() || !plan.front().is_object()) {
        return std::nullopt;
    }
    const auto root = plan.front().find("Plan");
    if (root == plan.front().end()) {
        return std::nullopt;
    }
    // Stays empty until a node matches, which keeps "no estimate" distinct from an estimate of 0.
    std::optional<std::int64_t> best;
    walk_plan(*root, best);
    return best;
}

std::vector<FacetPair> facet_pairs(const door::pg::Rows& rows) {
    std::vector<FacetPair> pairs;
    pairs.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        // A count that does not parse becomes 0, and the row is kept.
        pairs.emplace_back(rows.value(row, 0), common::parse_int64(rows.text(row, 1)).value_or(0));
    }
    return pairs;
}

std::vector<std::string> text_list(const door::pg::Rows& rows) {
    std::vector<std::string> list;
    list.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        list.emplace_back(rows.text(row, 0));
    }
    return list;
}

} // namespace catalog
