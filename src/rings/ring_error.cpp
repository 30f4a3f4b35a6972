/*
 * Puts ring refusals and errors into words. A RingError holds one of several alternatives, and its
 * display picks the wording by the alternative held, handing refusals to RingViolation and
 * database texts to the schema helper.
 */
#include "rings/ring_error.hpp"

#include "schema/database_error.hpp"

#include <fmt/format.h>

namespace rings {

std::string_view display_name(Ring ring) {
    switch (ring) {
    case Ring::Ring0:
        return "Ring 0 (originals)";
    case Ring::Ring1:
        return "Ring 1 (source database)";
    case Ring::Ring2:
        return "Ring 2 (workspace)";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Ring";
}

std::string RingViolation::display() const {
    return fmt::format("{} refused [{}]: {}", display_name(ring), kind, message);
}

std::string server_message_or_generic(const door::pg::Error& error) {
    return error.from_server() ? error.primary_message() : std::string("database error");
}

namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses between by the type
// held.
template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

} // namespace

std::string RingError::display() const {
    // Each alternative of the variant needs a lambda here; adding one without it stops the build,
    // as std::visit must be able to call the visitor with all of them.
    return std::visit(
        Overloaded{
            [](const Refused& refused) { return refused.violation.display(); },
            [](const Filesystem& filesystem) {
                return fmt::format("filesystem error: {}", filesystem.error.message());
            },
            [](const Database& database) { return schema::database_error_text(database.text); },
            [](const PlanMismatch& mismatch) {
                return fmt::format("refusing to promote: the confirmed plan ({}) is "
                                   "not the plan being applied ({})",
                                   mismatch.confirmed_hash,
                                   mismatch.current_hash);
            },
            [](const Fixed& fixed) { return std::string(fixed.sentence); },
        },
        value_);
}

} // namespace rings
