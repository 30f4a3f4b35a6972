/*
 * Makes and reads UUIDs through one 16-byte form: accepted text is parsed into bytes, and every
 * UUID handed out is written from bytes by text_of, so the output has one shape whatever form came
 * in. New ids take their bytes from random data or a SHA-1 digest and are stamped before they are
 * written. Text that does not parse gives an empty optional, except as a namespace, where it
 * aborts like a failing crypto call.
 */
#include "common/uuid.hpp"

#include "common/hex.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace common {
namespace {

using UuidBytes = std::array<unsigned char, 16>;

[[noreturn]] void uuid_fault(const char* what) {
    std::fprintf(stderr, "uuid: %s\n", what);
    std::abort();
}

constexpr bool is_hyphen_place(std::size_t at) {
    return at == 8 || at == 13 || at == 18 || at == 23;
}

// The one UUID parser: the hyphenated form of 36 characters, and with `simple` also the 32 digits
// alone.
std::optional<UuidBytes> parse(std::string_view text, bool simple = false) {
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && !(simple && text.size() == 32)) {
        return std::nullopt;
    }
    UuidBytes bytes{};
    std::size_t next = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (hyphenated && is_hyphen_place(at)) {
            if (text[at] != '-') {
                return std::nullopt;
            }
            ++at;
            continue;
        }
        // The digit groups between hyphens have even lengths (8, 4, 4, 4, 12), so a pair never
        // straddles a hyphen place and at + 1 stays inside the text.
        const int high = hex_value(text[at]);
        const int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[next++] = static_cast<unsigned char>(high * 16 + low);
        at += 2;
    }
    return bytes;
}

std::string text_of(const UuidBytes& bytes) {
    const std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// Overwrites the top four bits of byte 6 and the top two of byte 8, leaving 122 bits as they were.
// With version 4, 0xAB in byte 6 becomes 0x4B; 0xFF in byte 8 becomes 0xBF.
void stamp(UuidBytes& bytes, unsigned version) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0FU) | (version << 4U));
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3FU) | 0x80U); // the RFC 4122 variant
}

} // namespace

std::string uuid_v4() {
    UuidBytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        uuid_fault("the system's random source failed");
    }
    stamp(bytes, 4);
    return text_of(bytes);
}

std::string uuid_v5(std::string_view namespace_uuid, std::string_view name) {
    const auto space = parse(namespace_uuid);
    if (!space) {
        uuid_fault("the namespace of a version 5 UUID is not a UUID");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The hash covers the namespace's 16 raw bytes, not its text, followed by the name. The chain
    // stops at the first call that fails, and the context is freed either way.
    const bool hashed = context != nullptr &&
                        EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                        EVP_DigestUpdate(context, space->data(), space->size()) == 1 &&
                        EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                        EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!hashed || length < 16) {
        uuid_fault("SHA-1 is not available");
    }
    UuidBytes bytes{};
    // SHA-1 yields 20 bytes, of which the first 16 are kept.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    stamp(bytes, 5);
    return text_of(bytes);
}

bool is_uuid(std::string_view text) {
    return parse(text).has_value();
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    const auto bytes = parse(text);
    if (!bytes) {
        return std::nullopt;
    }
    return text_of(*bytes);
}

std::optional<std::string> parse_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // The exact lengths (9 + 36 = 45 here, 38 with braces) leave 36 characters, so 32 bare digits
    // are accepted only without a wrapper.
    if (text.size() == urn.size() + 36 && text.starts_with(urn)) {
        text.remove_prefix(urn.size());
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    const auto bytes = parse(text, true);
    if (!bytes) {
        return std::nullopt;
    }
    return text_of(*bytes);
}

std::string work_id(std::string_view source, std::string_view source_id) {
    std::string name;
    name.reserve(source.size() + 1 + source_id.size());
    // The exact bytes of this name decide the id: another separator or order would give existing
    // works different ids.
    name.append(source).append("/").append(source_id);
    return uuid_v5(work_id_namespace, name);
}

} // namespace common
