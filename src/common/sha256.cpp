/*
 * Computes SHA-256 digests and draws random bytes through OpenSSL. A Sha256 accepts input from
 * construction on, and digest prepares it again, so one object can hash several messages in turn;
 * hex_digest and sha256_hex both go through digest. A fault while hashing aborts the process,
 * whereas a failing random source is returned to the caller.
 */
#include "common/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace common {
namespace {

// OpenSSL fails here only when it cannot allocate or its provider is missing: an internal fault.
[[noreturn]] void openssl_fault(const char* step) {
    std::fprintf(
        stderr, "sha256: %s failed: %s\n", step, ERR_error_string(ERR_get_error(), nullptr));
    std::abort();
}

std::string openssl_cause() {
    // Takes the oldest entry off this thread's OpenSSL error queue, so a second call would not see
    // it again. Zero means the queue was empty.
    const unsigned long code = ERR_get_error();
    return code == 0 ? std::string("the random source is not available")
                     : std::string(ERR_reason_error_string(code) != nullptr
                                       ? ERR_reason_error_string(code)
                                       : "unknown OpenSSL error");
}

} // namespace

struct Sha256::Context {
    EVP_MD_CTX* handle = nullptr;

    ~Context() { EVP_MD_CTX_free(handle); }
};

Sha256::Sha256()
    : context_(std::make_unique<Context>()) {
    context_->handle = EVP_MD_CTX_new();
    if (context_->handle == nullptr) {
        openssl_fault("EVP_MD_CTX_new");
    }
    if (EVP_DigestInit_ex(context_->handle, EVP_sha256(), nullptr) != 1) {
        openssl_fault("EVP_DigestInit_ex");
    }
}

// A moved-from object has no context left: it may be destroyed or assigned to, but not updated or
// digested.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->handle, bytes.data(), bytes.size()) != 1) {
        openssl_fault("EVP_DigestUpdate");
    }
}

void Sha256::update(std::span<const unsigned char> bytes) {
    if (EVP_DigestUpdate(context_->handle, bytes.data(), bytes.size()) != 1) {
        openssl_fault("EVP_DigestUpdate");
    }
}

std::array<unsigned char, 32> Sha256::digest() {
    std::array<unsigned char, 32> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->handle, out.data(), &length) != 1 || length != out.size()) {
        openssl_fault("EVP_DigestFinal_ex");
    }
    // A finished context takes no more input until it is initialised again, so this line is what
    // allows the next update.
    if (EVP_DigestInit_ex(context_->handle, EVP_sha256(), nullptr) != 1) {
        openssl_fault("EVP_DigestInit_ex");
    }
    return out;
}

std::string Sha256::hex_digest() {
    // Ends the current message just as digest does; calling both for one message would give the
    // second the hash of empty input.
    const auto bytes = digest();
    return to_hex(bytes);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest();
}

Result<std::vector<unsigned char>> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // RAND_bytes takes its length as an int, so a larger request is filled in pieces of at
        // most INT_MAX bytes. A count of zero skips the loop and gives an empty vector.
        const std::size_t piece = std::min<std::size_t>(count - filled, INT_MAX);
        if (RAND_bytes(bytes.data() + filled, static_cast<int>(piece)) != 1) {
            return fail("random bytes: {}", openssl_cause());
        }
        filled += piece;
    }
    return bytes;
}

} // namespace common
