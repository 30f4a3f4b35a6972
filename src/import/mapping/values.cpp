/*
 * Reads values out of a JSON record by dotted path and builds templates, conditions and year
 * detection on top of that. A path is split at its dots, then walked through objects and arrays by
 * two functions that call each other, and the value found is turned into text. Templates and
 * condition tests both go through that one lookup, so they agree on what a path means. Nothing
 * here changes the record, and the walk returns pointers into it, so the record must outlive them.
 */
#include "common/regex.hpp"
#include "common/text.hpp"
#include "import/mapping/mapping.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace import::mapping {

namespace {

// The result has at least one part, and empty parts are kept: "a..b" gives "a", "" and "b". The
// parts are views into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

// `count` must not exceed the number of parts.
std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            key += '.';
        }
        key.append(parts[i]);
    }
    return key;
}

// An optional "+" and one or more ASCII digits, fitting an unsigned 64-bit integer.
std::optional<std::uint64_t> index_of(std::string_view part) {
    // std::from_chars does not accept a leading plus, so it is removed first. A lone "+" leaves
    // nothing and is no index.
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return std::nullopt;
    }
    for (char c : part) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t index = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), index);
    // With only digits left, the error that can still occur is overflow, for example
    // 18446744073709551616.
    if (error != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return index;
}

// Walks on from a value with the parts from `next` on.
const nlohmann::json* walk_rest(const nlohmann::json* value,
                                const std::vector<std::string_view>& parts,
                                std::size_t next) {
    while (next < parts.size()) {
        if (value->is_array()) {
            // A number picks an element and uses up its part. Any other part enters the first
            // element and stays in place for it, so "makers.name" on a list of makers reads the
            // first maker's name.
            if (std::optional<std::uint64_t> index = index_of(parts[next])) {
                if (*index >= value->size()) {
                    return nullptr;
                }
                value = &(*value)[static_cast<std::size_t>(*index)];
                ++next;
            } else {
                if (value->empty()) {
                    return nullptr;
                }
                value = &value->front();
            }
        } else if (value->is_object()) {
            // Going back to walk_object lets keys that contain dots be tried at this level as
            // well.
            std::vector<std::string_view> rest(parts.begin() + static_cast<std::ptrdiff_t>(next),
                                               parts.end());
            return walk_object(*value, rest);
        } else {
            return nullptr;
        }
    }
    return value;
}

// A missing value is tested as empty text, so `equals` with "" accepts a record without the field.
// The conditions that are set must all hold, and a test with none set holds.
bool holds(const Test& test, const Record& record) {
    std::string value = lookup(record, test.column).value_or(std::string());
    if (test.equals && value != *test.equals) {
        return false;
    }
    if (test.contains && value.find(*test.contains) == std::string::npos) {
        return false;
    }
    if (test.matches && !test.matches->search(value)) {
        return false;
    }
    return true;
}

} // namespace

// Keys may themselves contain dots, so the longest join is tried first: "a.b.c" looks for the key
// "a.b.c", then "a.b", then "a". The first one that leads to a value wins.
const nlohmann::json* walk_object(const nlohmann::json& object,
                                  const std::vector<std::string_view>& parts) {
    if (!object.is_object() || parts.empty()) {
        return nullptr;
    }
    for (std::size_t k = parts.size(); k >= 1; --k) {
        auto found = object.find(joined(parts, k));
        if (found == object.end()) {
            continue;
        }
        if (k == parts.size()) {
            return &*found;
        }
        // A key whose remainder leads nowhere does not end the search; a shorter key may still
        // succeed. A JSON null that is found does end it, because it is a value and not a null
        // pointer.
        if (const nlohmann::json* value = walk_rest(&*found, parts, k)) {
            return value;
        }
    }
    return nullptr;
}

// A missing path and a JSON null both give none. Strings come back without quotes, and other
// values as compact JSON, so the number 12 gives "12" and a list gives text such as ["a","b"].
std::optional<std::string> lookup(const Record& record, std::string_view path) {
    const nlohmann::json* value = walk_object(record, split_path(path));
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    // The replace handler matters for strings inside lists and objects: the default one throws on
    // invalid UTF-8.
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A template takes precedence over `from`. Placeholders without a value add nothing, so "{title}
// ({year})" without a year ends in "()" and still counts as produced.
std::optional<std::string> ValueFrom::value(const Record& record) const {
    std::string produced;
    if (template_text) {
        std::string_view rest = *template_text;
        while (true) {
            std::size_t open = rest.find('{');
            if (open == std::string_view::npos) {
                produced.append(rest);
                break;
            }
            produced.append(rest.substr(0, open));
            std::size_t close = rest.find('}', open + 1);
            // An opening brace without a closing one voids the whole value, including what was
            // already put together.
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            if (std::optional<std::string> found =
                    lookup(record, rest.substr(open + 1, close - open - 1))) {
                produced += *found;
            }
            // Only the remaining template is searched, so braces inside an inserted value are not
            // expanded.
            rest.remove_prefix(close + 1);
        }
    } else if (from) {
        std::optional<std::string> found = lookup(record, *from);
        if (!found) {
            return std::nullopt;
        }
        produced = std::move(*found);
    } else {
        return std::nullopt;
    }
    return finish(std::move(produced), trim, empty_as_missing);
}

// Trimming comes before the empty check, so text of blanks alone counts as missing only when both
// flags are set.
std::optional<std::string> ValueFrom::finish(std::string text, bool trim, bool empty_as_missing) {
    if (trim) {
        text = std::string(common::trimmed(text));
    }
    if (empty_as_missing && text.empty()) {
        return std::nullopt;
    }
    return text;
}

// Text that does not compile leaves `compiled_` null. Construction still succeeds, and searches
// then find nothing.
Pattern::Pattern(std::string text)
    : text_(std::move(text)) {
    common::Result<common::Regex> compiled = common::Regex::compile(text_, common::RegexOptions{});
    if (compiled) {
        compiled_ = std::make_shared<const common::Regex>(std::move(*compiled));
    }
}

bool Pattern::search(std::string_view value) const {
    return compiled_ != nullptr && compiled_->search(value);
}

bool When::matches(const Record& record) const {
    if (const auto* test = std::get_if<Test>(&form)) {
        return holds(*test, record);
    }
    // An empty `all` matches every record, while an empty `any` matches none.
    if (const auto* all = std::get_if<All>(&form)) {
        for (const When& child : all->all) {
            if (!child.matches(record)) {
                return false;
            }
        }
        return true;
    }
    if (const auto* any = std::get_if<Any>(&form)) {
        for (const When& child : any->any) {
            if (child.matches(record)) {
                return true;
            }
        }
    }
    return false;
}

// Gives a year only where exactly four digits stand together: "1950-01" at position 0 gives 1950,
// while "19501" gives none at position 0 or 1.
std::optional<int> year_in(std::string_view text, std::size_t position) {
    auto is_digit = [&](std::size_t i) {
        return text[i] >= '0' && text[i] <= '9';
    };
    // The size is tested first because `text.size() - 4` would wrap around on shorter text.
    if (text.size() < 4 || position > text.size() - 4) {
        return std::nullopt;
    }
    for (std::size_t i = position; i < position + 4; ++i) {
        if (!is_digit(i)) {
            return std::nullopt;
        }
    }
    if (position > 0 && is_digit(position - 1)) {
        return std::nullopt;
    }
    if (position + 4 < text.size() && is_digit(position + 4)) {
        return std::nullopt;
    }
    int year = 0;
    for (std::size_t i = position; i < position + 4; ++i) {
        year = year * 10 + (text[i] - '0');
    }
    return year;
}

} // namespace import::mapping
