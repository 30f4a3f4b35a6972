/*
 * Hands out what is compiled into the program for its window and page. A request goes through
 * find_asset, whose result is a small descriptor still viewing the compiled bytes, and then
 * through decompress, which expands them into a new string on every call; nothing is cached.
 */
#include "assets/assets.hpp"

#include "assets/asset_table_internal.hpp"
#include "common/app_identity.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace assets {

WindowSettings main_window() {
    return WindowSettings{
        .label = "main",
        .title = common::display_name,
        .content = "index.html",
        .width = 1360,
        .height = 860,
        .min_width = 900,
        .min_height = 600,
    };
}

std::span<const unsigned char> window_icon_rgba() {
    return detail::compiled_window_icon();
}

namespace {

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, since it would match
// forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

std::string content_security_policy_with(std::string_view bridge_sources,
                                         std::string_view picture_sources) {
    // These literals must match the policy constant exactly, or the text stays unchanged. The
    // bridge sources occur twice there, under default-src and connect-src, and both change.
    std::string policy = replace_all(
        std::string(content_security_policy), "ipc: http://ipc.localhost", bridge_sources);
    return replace_all(std::move(policy), "asset: http://asset.localhost", picture_sources);
}

std::span<const Asset> assets() {
    return detail::compiled_assets();
}

std::optional<Asset> find_asset(std::string_view key) {
    const auto table = detail::compiled_assets();
    // Needs the table sorted by key. With "/a" and "/c" stored, "/b" lands on "/c", hence the
    // equality check below.
    const auto found = std::lower_bound(
        table.begin(), table.end(), key, [](const Asset& asset, std::string_view wanted) {
            return asset.key < wanted;
        });
    if (found == table.end() || found->key != key) {
        return std::nullopt;
    }
    return *found;
}

common::Result<std::string> decompress(const Asset& asset) {
    std::string bytes(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded_size = bytes.size();
    // The table records each asset's size, so one call decodes it into a buffer of exactly that
    // size.
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset.compressed.size(),
                                asset.compressed.data(),
                                &decoded_size,
                                reinterpret_cast<uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return common::fail("decompressing {}: the stored content is damaged", asset.key);
    }
    // Content longer than the recorded size has already failed above for lack of room, so this
    // catches shorter content.
    if (decoded_size != asset.size) {
        return common::fail(
            "decompressing {}: {} bytes instead of {}", asset.key, decoded_size, asset.size);
    }
    return bytes;
}

} // namespace assets
