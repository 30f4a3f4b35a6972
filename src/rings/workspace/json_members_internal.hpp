/*
 * Wraps one JSON object and hands out its members as typed values or as a failure. A reader first
 * looks the member up, through find where it may be absent and through required where it may not,
 * and then tests its JSON type; nothing is converted, so the string "1" is no number. UUIDs, alone
 * or in lists, pass through one shared check that also normalises them. Faults inside nested
 * records get the outer member's name put in front.
 */
#pragma once

// The strict reader of the members of the workspace's JSON records (changes, snapshot rows): every
// failure names the member at fault, and optional members read absent or null as none.

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "rings/workspace/change.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::workspace::detail {

using nlohmann::json;

// Reads the members of one JSON object; every failure names the member.
// What the strings of a list member must be.
enum class Entries {
    // Each string is kept as it stands, an empty one included.
    any_text,
    // Each string must be a UUID and is stored in its canonical form.
    uuids
};

// Built only through of, as the constructor is private, so the lookups can count on holding a JSON
// object.
class Members {
public:
    // The caller gives what with its article, since it opens the sentence: "a publication must be
    // a JSON object".
    static common::Result<Members> of(const json& value, std::string_view what) {
        if (!value.is_object()) {
            return common::fail("{} must be a JSON object", what);
        }
        return Members(value);
    }

    // An empty string passes; a caller that needs some text must test for it.
    common::Result<std::string> text(std::string_view name) const {
        TC_ASSIGN_OR_RETURN(const json* member, required(name));
        if (!member->is_string()) {
            return common::fail("the member \"{}\" must be a string", name);
        }
        return member->get<std::string>();
    }

    // An empty string is a value here and stays distinct from none.
    common::Result<std::optional<std::string>> optional_text(std::string_view name) const {
        const json* member = find(name);
        if (member == nullptr || member->is_null()) {
            return std::optional<std::string>{};
        }
        if (!member->is_string()) {
            return common::fail("the member \"{}\" must be a string or null", name);
        }
        return std::optional<std::string>(member->get<std::string>());
    }

    // Gives the canonical text, not the one read, so ids can be compared as plain strings.
    common::Result<std::string> uuid(std::string_view name) const {
        TC_ASSIGN_OR_RETURN(std::string raw, text(name));
        return as_uuid(name, raw);
    }

    common::Result<bool> boolean(std::string_view name) const {
        TC_ASSIGN_OR_RETURN(const json* member, required(name));
        if (!member->is_boolean()) {
            return common::fail("the member \"{}\" must be true or false", name);
        }
        return member->get<bool>();
    }

    common::Result<std::optional<bool>> optional_boolean(std::string_view name) const {
        const json* member = find(name);
        if (member == nullptr || member->is_null()) {
            return std::optional<bool>{};
        }
        if (!member->is_boolean()) {
            return common::fail("the member \"{}\" must be true, false or null", name);
        }
        return std::optional<bool>(member->get<bool>());
    }

    // A number written with a fraction or exponent, such as 3.0, is refused even when its value is
    // whole, because the parser holds it as floating point.
    common::Result<std::int32_t> int32(std::string_view name) const {
        TC_ASSIGN_OR_RETURN(const json* member, required(name));
        if (!member->is_number_integer()) {
            return common::fail("the member \"{}\" must be a whole number", name);
        }
        // Unsigned values are read as unsigned first. Read as int64, 18446744073709551615 would
        // become -1 and slip through the range test.
        const auto wide = member->is_number_unsigned()
                              ? static_cast<long double>(member->get<std::uint64_t>())
                              : static_cast<long double>(member->get<std::int64_t>());
        if (wide < std::numeric_limits<std::int32_t>::min() ||
            wide > std::numeric_limits<std::int32_t>::max()) {
            return common::fail("the member \"{}\" is out of range", name);
        }
        // The range test has passed, so neither this read nor the narrowing can change the value.
        return static_cast<std::int32_t>(member->get<std::int64_t>());
    }

    // The list must be there but may be empty.
    common::Result<std::vector<std::string>> texts(std::string_view name, Entries entries) const {
        TC_ASSIGN_OR_RETURN(const json* member, required(name));
        return list(name, *member, entries);
    }

    // A null pointer means the member is absent; a member written as null gives a pointer to a
    // JSON null. Callers that treat both as none must test for both.
    const json* find(std::string_view name) const {
        auto found = object_->find(std::string(name));
        return found == object_->end() ? nullptr : &*found;
    }

    // On success the pointer is never null and never points to a JSON null, so callers go straight
    // to the type test.
    common::Result<const json*> required(std::string_view name) const {
        const json* member = find(name);
        if (member == nullptr) {
            return common::fail("the member \"{}\" is missing", name);
        }
        if (member->is_null()) {
            return common::fail("the member \"{}\" must not be null", name);
        }
        return member;
    }

    static common::Result<std::string> as_uuid(std::string_view name, std::string_view raw) {
        auto normal = common::canonical_uuid(raw);
        if (!normal) {
            return common::fail("the member \"{}\" is not a UUID: \"{}\"", name, raw);
        }
        return *normal;
    }

    // Order and duplicates are kept, and the first bad entry fails the whole list.
    static common::Result<std::vector<std::string>>
    list(std::string_view name, const json& value, Entries entries) {
        if (!value.is_array()) {
            return common::fail("the member \"{}\" must be an array", name);
        }
        std::vector<std::string> out;
        out.reserve(value.size());
        for (const json& entry : value) {
            if (!entry.is_string()) {
                return common::fail("the member \"{}\" must hold only strings", name);
            }
            if (entries == Entries::uuids) {
                TC_ASSIGN_OR_RETURN(std::string id,
                                    as_uuid(name, entry.get_ref<const std::string&>()));
                out.push_back(std::move(id));
            } else {
                out.push_back(entry.get<std::string>());
            }
        }
        return out;
    }

private:
    explicit Members(const json& object)
        : object_(&object) {}

    // Not owned: the JSON given to of must outlive this object and every pointer that find
    // returns.
    const json* object_;
};

// The counterpart of optional_text: none becomes null and reads back as none, while "" stays "".
inline json optional_to_json(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// Nested records report where in the change their fault lies.
template <typename T>
common::Result<T> within(std::string_view member, common::Result<T> result) {
    // A publication without its state reads: in the member "publication": the member "state" is
    // missing. A success passes through unchanged.
    if (!result) {
        return common::fail("in the member \"{}\": {}", member, result.failure_text());
    }
    return result;
}

} // namespace rings::workspace::detail
