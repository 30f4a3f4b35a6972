#pragma once

#include "common/hex.hpp"
#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// A SHA-256 digest fed in pieces. Move-only.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const unsigned char> bytes);

    // The digest of everything fed since construction or the last digest; the object then starts
    // afresh.
    [[nodiscard]] std::array<unsigned char, 32> digest();
    // digest() as 64 lower-case hexadecimal digits.
    [[nodiscard]] std::string hex_digest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Bytes from the system's cryptographic random source. Fails with "random bytes: {cause}".
Result<std::vector<unsigned char>> random_bytes(std::size_t count);

} // namespace common
