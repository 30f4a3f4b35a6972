#pragma once

// A large master for the thumbnail benchmarks: flat black, so it is a few MB on disk and still
// decodes in full.

#include <fmt/format.h>
#include <vips/vips.h>

#include <filesystem>

namespace bench::catalog {

// A flat PNG of `side` x `side` pixels at `path`; false (with a line saying why) when it cannot be
// made. The image library must be started.
inline bool save_flat_master(const std::filesystem::path& path, int side) {
    VipsImage* black = nullptr;
    if (vips_black(&black, side, side, "bands", 3, nullptr) != 0) {
        fmt::print(stderr, "making the master: {}\n", vips_error_buffer());
        return false;
    }
    const bool saved = vips_pngsave(black, path.c_str(), "compression", 9, nullptr) == 0;
    g_object_unref(black);
    if (!saved) {
        fmt::print(stderr, "saving the master: {}\n", vips_error_buffer());
    }
    return saved;
}

} // namespace bench::catalog
