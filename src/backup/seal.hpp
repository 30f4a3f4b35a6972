#pragma once

// The sealed backup file: a PostgreSQL dump encrypted and authenticated with AES-256-GCM in chunks
// (the STREAM construction), so it is sealed while it streams out of pg_dump and opened while it
// streams into pg_restore, and its plaintext never reaches the disk.
//
// Layout: "TCBKUP" 0x00 0x01, a 7-byte random nonce prefix drawn for each file, then the chunks.
// Every chunk but the last holds 1 MiB of plaintext; each is its ciphertext followed by a 16-byte
// tag. A chunk's nonce is the prefix, its number as a 32-bit big-endian counter and a last-chunk
// flag (0x01 for the final chunk, else 0x00); the 15 header bytes are every chunk's additional
// data. So a changed, moved, dropped or repeated chunk fails its tag, a stream cut at a chunk
// boundary lacks its final chunk, and another key or nonce prefix fails the first chunk.

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace backup::seal {

using Key = std::array<unsigned char, 32>;

inline constexpr std::array<unsigned char, 8> magic{'T', 'C', 'B', 'K', 'U', 'P', 0x00, 0x01};
inline constexpr std::size_t header_size = 15;
inline constexpr std::size_t chunk_plaintext_size = 1'048'576;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t chunk_size = chunk_plaintext_size + tag_size;

// What every sealed backup holds is a PostgreSQL custom-format dump, which begins with these bytes.
inline constexpr std::array<unsigned char, 5> dump_mark{'P', 'G', 'D', 'M', 'P'};

inline constexpr std::string_view not_sealed_text = "this file is not a sealed backup of this app";
inline constexpr std::string_view does_not_open_text =
    "the backup does not open with this computer's backup key, or the file was changed";
inline constexpr std::string_view damaged_text =
    "the backup file is damaged: part of it is missing, changed or out of order";
inline constexpr std::string_view not_sealable_text = "the backup could not be sealed";

// Where bytes come from: a read gives how many bytes it placed (0 only at the end of the input)
// or the failure's own text.
class Source {
public:
    virtual ~Source() = default;
    virtual common::Result<std::size_t> read_some(std::span<unsigned char> into) = 0;
};

// Where bytes go: a write takes all of them or fails with the failure's own text.
class Sink {
public:
    virtual ~Sink() = default;
    virtual common::Result<void> write_all(std::span<const unsigned char> bytes) = 0;
};

// A file descriptor read as it comes; interrupted reads are repeated. The descriptor stays the
// caller's.
class FdSource : public Source {
public:
    explicit FdSource(int fd)
        : fd_(fd) {}

    common::Result<std::size_t> read_some(std::span<unsigned char> into) override;

private:
    int fd_;
};

// A file descriptor written to the end of every piece; interrupted and partial writes are
// continued. The descriptor stays the caller's.
class FdSink : public Sink {
public:
    explicit FdSink(int fd)
        : fd_(fd) {}

    common::Result<void> write_all(std::span<const unsigned char> bytes) override;

private:
    int fd_;
};

// Seals everything `source` gives into `sink` and gives the number of bytes written, header
// included. Fails with "random bytes for a backup: {cause}" before writing anything, with "the
// backup could not be sealed" when the cipher refuses or the chunk counter runs out, and with a
// read's or write's own text; the sink then holds the header and the whole chunks written so far.
common::Result<std::uint64_t> seal(const Key& key, Source& source, Sink& sink);

// Writes the plaintext of a sealed stream into `sink`, each chunk only once its tag has verified,
// and gives the number of plaintext bytes. Fails with "this file is not a sealed backup of this
// app" for another magic; with "the backup does not open with this computer's backup key, or the
// file was changed" when the first chunk verifies in neither place and nothing shows the key to be
// the file's own (another key, or a changed header, which no key can tell apart); with
// damaged_text for a short header, a piece too short for a tag, a later chunk that does not verify
// once the first one did (changed bytes, a cut, chunks moved, dropped or repeated, junk appended),
// or a first chunk that does not verify while the key is shown to be the file's own: a later chunk
// verifies at its own number, or the first decrypts, tag aside, to the start of a dump
// (dump_mark); and with a read's or write's own text. After a failure the sink has had
// the verified chunks before it, so a receiver must treat its input as unfinished.
common::Result<std::uint64_t> open(const Key& key, Source& source, Sink& sink);
// Verifies the whole stream and discards the plaintext.
common::Result<std::uint64_t> open(const Key& key, Source& source);

// Whether the file's first 8 bytes are the magic; any failure to read them gives false. Reads
// nothing after the eighth byte.
bool is_sealed(const std::filesystem::path& path);

} // namespace backup::seal
