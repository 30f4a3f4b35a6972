#include "backup/restore.hpp"

#include "backup/tool_runs.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace backup::restore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_digits = 64;
constexpr std::size_t group_digits = 8;
constexpr std::string_view plain_dump_magic = "PGDMP";

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Whether the file's first five bytes are those of a PostgreSQL custom-format dump.
bool is_plain_dump(const fs::path& path) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    std::array<char, plain_dump_magic.size()> first{};
    std::size_t got = 0;
    while (got < first.size()) {
        const ssize_t n = ::read(file.get(), first.data() + got, first.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(first.data(), first.size()) == plain_dump_magic;
}

} // namespace

std::string recovery_key_text(const seal::Key& key) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(key_digits + key_digits / group_digits - 1);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && (2 * i) % group_digits == 0) {
            text.push_back('-');
        }
        text.push_back(digits[key[i] >> 4U]);
        text.push_back(digits[key[i] & 0x0FU]);
    }
    return text;
}

common::Result<seal::Key> parse_recovery_key(std::string_view text) {
    std::string hex;
    while (!text.empty()) {
        const std::size_t length = common::utf8_sequence_length(text);
        if (length == 0) {
            return common::fail(std::string(not_a_key_text));
        }
        const std::string_view character = text.substr(0, length);
        text.remove_prefix(length);
        if (character == "-" || common::trimmed(character).empty()) {
            continue;
        }
        char c = character.front();
        if (length == 1 && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (length != 1 || hex_value(c) < 0 || hex.size() == key_digits) {
            return common::fail(std::string(not_a_key_text));
        }
        hex.push_back(c);
    }
    if (hex.size() != key_digits) {
        return common::fail(std::string(not_a_key_text));
    }
    seal::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    }
    return key;
}

bool opens(const fs::path& path, const seal::Key& key) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    seal::FdSource source(file.get());
    return seal::open(key, source).has_value();
}

common::Result<std::optional<seal::Key>> opening_key(const fs::path& path,
                                                     const std::optional<seal::Key>& typed,
                                                     const std::optional<seal::Key>& stored) {
    if (seal::is_sealed(path)) {
        if (typed) {
            if (opens(path, *typed)) {
                return std::optional<seal::Key>(*typed);
            }
            return common::fail(std::string(key_does_not_open_text));
        }
        if (stored && opens(path, *stored)) {
            return std::optional<seal::Key>(*stored);
        }
        return common::fail(std::string(locked_elsewhere_text));
    }
    if (is_plain_dump(path)) {
        return std::optional<seal::Key>();
    }
    return common::fail(std::string(not_a_backup_text));
}

common::Result<void> restore_into(const Place& place,
                                  std::string_view target,
                                  std::string_view database,
                                  const fs::path& backup,
                                  const std::optional<seal::Key>& key) {
    TC_ASSIGN_OR_RETURN(
        door::ToolCommand restore,
        door::pg_tool(place.door, place.programs_folder, "pg_restore", target, database));
    restore.command.args.insert(
        restore.command.args.end(),
        {"--no-owner", "--exit-on-error", "--single-transaction", "-d", std::string(database)});
    common::Result<std::string> ran = [&] {
        if (key) {
            return run_on_opened(restore.command, backup, *key, "pg_restore");
        }
        restore.command.args.push_back(backup.string());
        return run(restore.command, "pg_restore");
    }();
    if (!ran) {
        static_cast<void>(errlog::record_in(place.error_log_dir, log_place, ran.failure_text()));
        return common::fail(std::string(not_restored_text));
    }
    return common::ok();
}

library::engine::Filler
restore_into_new(Place place, fs::path backup, std::optional<seal::Key> key) {
    return [place = std::move(place), backup = std::move(backup), key = std::move(key)](
               std::string_view target, std::string_view database) {
        return restore_into(place, target, database, backup, key);
    };
}

} // namespace backup::restore
