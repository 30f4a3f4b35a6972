#pragma once

// Helpers shared by the source readers: NUL made storable in JSON values, and a buffered file with
// byte-exact positions. Text from a source is made valid with common::repaired_utf8(bytes,
// Nul::invalid): one bad value must not make a source unimportable.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace import::detail {

// Replaces every U+0000 in the keys and strings of `value`, at any depth, with U+FFFD.
void replace_nul(nlohmann::json& value);

// A file read through a buffer of 1 MiB, whose position is the offset of the next unread byte.
class BufferedFile {
public:
    static constexpr std::size_t buffer_size = 1'048'576;

    BufferedFile() = default;
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    // Opens the file and passes over a UTF-8 byte-order mark. Gives the system's description on
    // failure.
    [[nodiscard]] static bool
    open(const std::filesystem::path& path, BufferedFile& out, std::string& error);

    // The unread bytes in the buffer, refilling it when empty; empty at the end of the file or on
    // an error (`error` then holds its text).
    [[nodiscard]] std::string_view available(std::string& error);

    // The unread bytes in the buffer, without refilling it.
    [[nodiscard]] std::string_view unread() const {
        return {buffer_.get() + start_, end_ - start_};
    }

    void consume(std::size_t count) { start_ += count; }

    // How many times the buffer has been filled: a reader may keep what it learnt of the buffer's
    // bytes while this stays the same.
    [[nodiscard]] std::uint64_t fill_count() const { return fills_; }

    // The offset of the next unread byte; false when the file's position cannot be read.
    [[nodiscard]] bool position(std::uint64_t& offset) const;
    // Sets the file to an absolute offset and empties the buffer.
    [[nodiscard]] bool seek(std::uint64_t offset, std::string& error);
    // The line feeds among the file's first `offset` bytes, counted without moving the file's
    // position (the buffer is emptied), so that a reader set to an offset in a new process numbers
    // its lines as the reader that read up to it did.
    [[nodiscard]] bool
    line_feeds_before(std::uint64_t offset, std::uint64_t& count, std::string& error);

private:
    bool fill(std::string& error);

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint64_t fills_ = 0;
};

} // namespace import::detail
