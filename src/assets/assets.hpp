#pragma once

// The configuration the desktop shell is built from: the one window, the content security policy of
// the page and the page's assets, compiled into the program. Nothing here reads from disk. The
// program's name and version are common::program_name and common::program_version.

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct WindowSettings {
    std::string_view label;
    std::string_view title;
    std::string_view content; // the asset the window shows, without the leading "/"
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;

    friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

// The program's one window, "main".
[[nodiscard]] WindowSettings main_window();

// The window's default icon: 32 x 32 RGBA pixels, row by row (4,096 bytes).
inline constexpr int window_icon_side = 32;
[[nodiscard]] std::span<const unsigned char> window_icon_rgba();

// The policy given to the web view with the page document. Its bridge sources ("ipc:
// http://ipc.localhost") and picture sources ("asset: http://asset.localhost") name the desktop
// shell's schemes.
inline constexpr std::string_view content_security_policy =
    "default-src 'self' ipc: http://ipc.localhost; connect-src ipc: http://ipc.localhost; "
    "img-src 'self' asset: http://asset.localhost blob: data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

// The same policy for a host that answers the bridge and the pictures from other sources (the test
// host serves both from its own origin, "'self'"); everything else stays as it is.
[[nodiscard]] std::string content_security_policy_with(std::string_view bridge_sources,
                                                       std::string_view picture_sources);

// One compiled-in page asset; its content is stored brotli-compressed.
struct Asset {
    std::string_view key;          // the request path, beginning with "/"
    std::string_view content_type; // from the key's extension
    std::span<const unsigned char> compressed;
    std::size_t size = 0; // bytes once decompressed
};

// Every asset of the page, in key order.
[[nodiscard]] std::span<const Asset> assets();

// The asset with exactly this key, or none: the shell answers not-found for anything else.
[[nodiscard]] std::optional<Asset> find_asset(std::string_view key);

// The asset's bytes as served. Fails with "decompressing {key}: {cause}" when the stored content is
// damaged.
[[nodiscard]] common::Result<std::string> decompress(const Asset& asset);

} // namespace assets
