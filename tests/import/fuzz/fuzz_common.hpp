/*
 * Gives the fuzz targets a file to open: the first call creates a uniquely named temporary file,
 * and every write replaces its content, so an input lasts only until the next write. Failing to
 * create, open or write it aborts the process.
 */
#pragma once

// The readers open files by path, so each input is written to one scratch file per process first.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline std::filesystem::path scratch_file(const char* suffix) {
    static const std::filesystem::path path = [&] {
        // mkstemps overwrites the six X's in place, and needs the suffix length to find them.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tc-fuzz-XXXXXX").string() + suffix;
        const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::string(suffix).size()));
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
        return std::filesystem::path(pattern);
    }();
    return path;
}

inline std::filesystem::path
write_input(const std::uint8_t* data, std::size_t size, const char* suffix) {
    const auto path = scratch_file(suffix);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, out) != size) {
        std::abort();
    }
    std::fclose(out);
    return path;
}

} // namespace fuzz
