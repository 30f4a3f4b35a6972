/*
 * Derives a UUID from a source name and a record id, so that the same pair gives the same id on
 * every run. work_id hashes the namespace bytes followed by "source/source_id" with sha1, then
 * sets the version and variant bits and writes the hex form.
 */
#include "import/intake/workid.hpp"

#include "common/uuid.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace import::intake::workid {

namespace {

// The 16 bytes of the work namespace, in the order the UUID is written.
std::string namespace_bytes() {
    std::string bytes;
    const std::string_view text = common::work_id_namespace;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '-') {
            continue;
        }
        // Two hex digits make one byte, "1b" giving 0x1b; the extra increment below steps over the
        // second digit.
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
        ++i;
    }
    return bytes;
}

} // namespace

std::array<unsigned char, 20> sha1(std::string_view bytes) {
    std::array<unsigned char, 20> out{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha1(), nullptr) != 1 ||
        size != out.size()) {
        // A digest that cannot be taken would give works wrong ids; that must never pass silently.
        std::fputs("import: SHA-1 is not available\n", stderr);
        std::abort();
    }
    return out;
}

std::string work_id(std::string_view source, std::string_view source_id) {
    static const std::string prefix = namespace_bytes();
    std::string message = prefix;
    message += source;
    message += '/';
    message += source_id;
    std::array<unsigned char, 20> digest = sha1(message);
    // The high half of byte 6 becomes the version, so 0xA7 turns into 0x57. The top two bits of
    // byte 8 become the variant 10, so 0xFF turns into 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    // Only the first 16 of the 20 digest bytes are used; 32 digits and 4 hyphens make the 36
    // characters.
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        constexpr std::string_view hex = "0123456789abcdef";
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace import::intake::workid
