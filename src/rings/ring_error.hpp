#pragma once

// The error of every operation of the collection core, and the refusal record the three rings
// share. Commands turn a RingError into its display text at their boundary; nothing else of it
// travels.

#include "common/result.hpp"
#include "door/pg.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace rings {

enum class Ring {
    Ring0,
    Ring1,
    Ring2
};

// "Ring 0 (originals)", "Ring 1 (source database)", "Ring 2 (workspace)".
[[nodiscard]] std::string_view display_name(Ring ring);

// One refusal by a ring. The kind is one of the fixed words the rings use ("parent-traversal",
// "write-on-read-path", ...), never text built at run time.
struct RingViolation {
    std::string message;
    std::string_view kind;
    Ring ring = Ring::Ring1;

    // "{ring} refused [{kind}]: {message}".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const RingViolation&, const RingViolation&) = default;
};

class RingError {
public:
    struct Refused {
        RingViolation violation;
        friend bool operator==(const Refused&, const Refused&) = default;
    };

    struct Filesystem {
        std::error_code error;
        friend bool operator==(const Filesystem&, const Filesystem&) = default;
    };

    struct Database {
        std::string text;
        friend bool operator==(const Database&, const Database&) = default;
    };

    struct PlanMismatch {
        std::string confirmed_hash;
        std::string current_hash;
        friend bool operator==(const PlanMismatch&, const PlanMismatch&) = default;
    };

    // A sentence of this system's own, shown as it stands.
    struct Fixed {
        explicit Fixed(std::string_view text)
            : sentence(text) {}

        std::string sentence;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };

    using Variant = std::variant<Refused, Filesystem, Database, PlanMismatch, Fixed>;

    RingError(Variant value)
        : value_(std::move(value)) {}

    RingError(RingViolation violation)
        : value_(Refused{std::move(violation)}) {}

    // A failed database call: the failure of the connection door (door::pg::Error, the pool's
    // Failure) carries the server's primary message alone when the server answered, else the
    // client's own text; either becomes Database unchanged. Implicit, so that TC_TRY and
    // TC_ASSIGN_OR_RETURN pass the door's failures into a RingResult as they are.
    RingError(const common::Failure& database_failure)
        : value_(Database{database_failure.text()}) {}

    // The same conversion, named.
    [[nodiscard]] static RingError from(const common::Failure& database_failure) {
        return RingError(database_failure);
    }

    [[nodiscard]] const Variant& value() const { return value_; }

    // "filesystem error: {}", "database error: {}", "refusing to promote: ...", the violation's
    // display text, or the fixed sentence.
    [[nodiscard]] std::string display() const;

    // The display text as the one sentence a command replies.
    [[nodiscard]] common::Failure to_failure() const { return common::Failure(display()); }

    friend bool operator==(const RingError&, const RingError&) = default;

private:
    Variant value_;
};

template <typename T>
class [[nodiscard]] RingResult : public tl::expected<T, RingError> {
public:
    using tl::expected<T, RingError>::expected;

    RingResult(tl::expected<T, RingError> base)
        : tl::expected<T, RingError>(std::move(base)) {}

    // Drops the structure at a command boundary: the failure holds the display text.
    [[nodiscard]] common::Result<T> to_result() && {
        if (!this->has_value()) {
            return tl::unexpected<common::Failure>(this->error().to_failure());
        }
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(**this);
        }
    }
};

[[nodiscard]] inline tl::unexpected<RingError> refuse(RingError error) {
    return tl::unexpected<RingError>(std::move(error));
}

// The database variant with a text of the operation's own ("no receipt {id}", "corrupt snapshot:
// ..."), shown "database error: " and the text.
[[nodiscard]] inline tl::unexpected<RingError> database_error(std::string text) {
    return refuse(RingError(RingError::Database{std::move(text)}));
}

// The server's message of a failed statement, or "database error" when the server sent none (a lost
// connection, a client failure): the form quoted inside a longer sentence of the rings' own.
[[nodiscard]] std::string server_message_or_generic(const door::pg::Error& error);

} // namespace rings
