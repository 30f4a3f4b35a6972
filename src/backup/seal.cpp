#include "backup/seal.hpp"

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace backup::seal {

namespace {

using Header = std::array<unsigned char, header_size>;
using Nonce = std::array<unsigned char, 12>;

constexpr std::uint64_t counter_limit = std::numeric_limits<std::uint32_t>::max();

enum class Place {
    middle,
    last
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Nonce chunk_nonce(const Header& header, std::uint64_t counter, Place place) {
    Nonce nonce{};
    std::copy_n(header.begin() + magic.size(), 7, nonce.begin());
    nonce[7] = static_cast<unsigned char>(counter >> 24);
    nonce[8] = static_cast<unsigned char>(counter >> 16);
    nonce[9] = static_cast<unsigned char>(counter >> 8);
    nonce[10] = static_cast<unsigned char>(counter);
    nonce[11] = place == Place::last ? 0x01 : 0x00;
    return nonce;
}

// Reads until `buffer` is full or the input ends; gives how many bytes it holds.
common::Result<std::size_t> fill(Source& source, std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        TC_ASSIGN_OR_RETURN(const std::size_t got, source.read_some(buffer.subspan(filled)));
        if (got == 0) {
            break;
        }
        filled += got;
    }
    return filled;
}

common::Result<void> draw_nonce_prefix(std::span<unsigned char> into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t got = getrandom(into.data() + filled, into.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return common::fail("random bytes for a backup: {}", common::errno_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return common::ok();
}

// Encrypts the `length` plaintext bytes at the start of `buffer` in place and puts the tag after
// them; gives false when the cipher refuses.
bool seal_chunk(EVP_CIPHER_CTX* cipher,
                const Header& header,
                std::uint64_t counter,
                Place place,
                std::span<unsigned char> buffer,
                std::size_t length) {
    const Nonce nonce = chunk_nonce(header, counter, place);
    int written = 0;
    int final_written = 0;
    return EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(
               cipher, nullptr, &written, header.data(), static_cast<int>(header.size())) == 1 &&
           EVP_EncryptUpdate(
               cipher, buffer.data(), &written, buffer.data(), static_cast<int>(length)) == 1 &&
           EVP_EncryptFinal_ex(cipher, buffer.data() + written, &final_written) == 1 &&
           static_cast<std::size_t>(written + final_written) == length &&
           EVP_CIPHER_CTX_ctrl(
               cipher, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), buffer.data() + length) ==
               1;
}

// Decrypts the chunk of `length` bytes (ciphertext and tag) at the start of `buffer` in place and
// gives the plaintext length, or none when it does not verify.
std::optional<std::size_t> open_chunk(EVP_CIPHER_CTX* cipher,
                                      const Header& header,
                                      std::uint64_t counter,
                                      Place place,
                                      std::span<unsigned char> buffer,
                                      std::size_t length) {
    if (length < tag_size) {
        return std::nullopt;
    }
    const std::size_t plain = length - tag_size;
    const Nonce nonce = chunk_nonce(header, counter, place);
    int written = 0;
    int final_written = 0;
    const bool opened =
        EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
        EVP_DecryptUpdate(
            cipher, nullptr, &written, header.data(), static_cast<int>(header.size())) == 1 &&
        EVP_DecryptUpdate(
            cipher, buffer.data(), &written, buffer.data(), static_cast<int>(plain)) == 1 &&
        EVP_CIPHER_CTX_ctrl(
            cipher, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), buffer.data() + plain) == 1 &&
        EVP_DecryptFinal_ex(cipher, buffer.data() + written, &final_written) == 1 &&
        static_cast<std::size_t>(written + final_written) == plain;
    if (!opened) {
        return std::nullopt;
    }
    return plain;
}

// Whether the file's first chunk authenticates under the key as chunk 0 or 1, in either place.
// The file holds no other proof of its key, so a key that opens it is the file's own key, and any
// failure after that (a cut, chunks moved, dropped or repeated, junk after the end) is damage.
// Works on a copy.
bool first_chunk_opens(EVP_CIPHER_CTX* cipher,
                       const Header& header,
                       std::span<const unsigned char> chunk,
                       std::size_t length) {
    std::vector<unsigned char> copy(length);
    for (const std::uint64_t counter : {0U, 1U}) {
        for (const Place place : {Place::middle, Place::last}) {
            std::copy_n(chunk.begin(), length, copy.begin());
            if (open_chunk(cipher, header, counter, place, copy, length)) {
                return true;
            }
        }
    }
    return false;
}

// Whether the chunk, decrypted under the key without its tag, begins with the mark of a dump. GCM
// decrypts each byte on its own, so a chunk sealed with this key and changed afterwards (outside
// its first bytes) still begins with the mark, while another key gives bytes that match it by
// chance once in 2^40.
bool decrypts_to_dump(EVP_CIPHER_CTX* cipher,
                      const Header& header,
                      std::span<const unsigned char> chunk,
                      std::size_t length) {
    if (length < tag_size + dump_mark.size()) {
        return false;
    }
    std::array<unsigned char, dump_mark.size()> plain{};
    for (const Place place : {Place::middle, Place::last}) {
        const Nonce nonce = chunk_nonce(header, 0, place);
        int written = 0;
        if (EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(
                cipher, nullptr, &written, header.data(), static_cast<int>(header.size())) == 1 &&
            EVP_DecryptUpdate(
                cipher, plain.data(), &written, chunk.data(), static_cast<int>(plain.size())) ==
                1 &&
            std::equal(plain.begin(), plain.end(), dump_mark.begin())) {
            return true;
        }
    }
    return false;
}

// Whether a chunk after a first one that did not verify verifies under the key at its own number:
// then the key is the file's own and the first chunk was changed. Reads the rest of the input into
// `chunk`, which holds the second chunk's `length` bytes to begin with.
common::Result<bool> a_later_chunk_opens(EVP_CIPHER_CTX* cipher,
                                         const Header& header,
                                         Source& source,
                                         std::vector<unsigned char>& chunk,
                                         std::size_t length) {
    std::vector<unsigned char> copy(chunk.size());
    for (std::uint64_t counter = 1; length > 0 && counter < counter_limit; ++counter) {
        for (const Place place : {Place::middle, Place::last}) {
            std::copy_n(chunk.begin(), length, copy.begin());
            if (open_chunk(cipher, header, counter, place, copy, length)) {
                return true;
            }
        }
        TC_ASSIGN_OR_RETURN(length, fill(source, chunk));
    }
    return false;
}

enum class Direction {
    seal,
    open
};

Cipher make_cipher(const Key& key, Direction direction) {
    Cipher cipher(EVP_CIPHER_CTX_new());
    if (!cipher) {
        return cipher;
    }
    const int ready =
        direction == Direction::seal
            ? EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
            : EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    if (ready != 1) {
        cipher.reset();
    }
    return cipher;
}

class DiscardSink : public Sink {
public:
    common::Result<void> write_all(std::span<const unsigned char>) override { return common::ok(); }
};

} // namespace

common::Result<std::size_t> FdSource::read_some(std::span<unsigned char> into) {
    while (true) {
        const ssize_t got = ::read(fd_, into.data(), into.size());
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return common::fail(common::errno_text(errno));
        }
    }
}

common::Result<void> FdSink::write_all(std::span<const unsigned char> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = common::write_all(fd_, text); error != 0) {
        return common::fail(common::errno_text(error));
    }
    return common::ok();
}

common::Result<std::uint64_t> seal(const Key& key, Source& source, Sink& sink) {
    Header header{};
    std::copy(magic.begin(), magic.end(), header.begin());
    TC_TRY(draw_nonce_prefix(std::span(header).subspan(magic.size())));
    TC_TRY(sink.write_all(header));
    const Cipher cipher = make_cipher(key, Direction::seal);
    if (!cipher) {
        return common::fail(std::string(not_sealable_text));
    }
    // Each buffer has room for its chunk's tag, so a chunk is sealed in place.
    std::vector<unsigned char> current(chunk_size);
    std::vector<unsigned char> ahead(chunk_size);
    std::uint64_t counter = 0;
    std::uint64_t written = header_size;
    TC_ASSIGN_OR_RETURN(std::size_t current_length,
                        fill(source, std::span(current).first(chunk_plaintext_size)));
    while (true) {
        // The look-ahead decides which chunk is the last: only a chunk with nothing after it is.
        TC_ASSIGN_OR_RETURN(const std::size_t ahead_length,
                            fill(source, std::span(ahead).first(chunk_plaintext_size)));
        const Place place = ahead_length == 0 ? Place::last : Place::middle;
        if (counter >= counter_limit ||
            !seal_chunk(cipher.get(), header, counter, place, current, current_length)) {
            return common::fail(std::string(not_sealable_text));
        }
        TC_TRY(sink.write_all(std::span(current).first(current_length + tag_size)));
        written += current_length + tag_size;
        if (place == Place::last) {
            return written;
        }
        ++counter;
        std::swap(current, ahead);
        current_length = ahead_length;
    }
}

common::Result<std::uint64_t> open(const Key& key, Source& source, Sink& sink) {
    Header header{};
    TC_ASSIGN_OR_RETURN(const std::size_t header_length, fill(source, header));
    if (header_length < magic.size() || !std::equal(magic.begin(), magic.end(), header.begin())) {
        return common::fail(std::string(not_sealed_text));
    }
    if (header_length < header_size) {
        return common::fail(std::string(damaged_text));
    }
    const Cipher cipher = make_cipher(key, Direction::open);
    if (!cipher) {
        return common::fail(std::string(does_not_open_text));
    }
    std::vector<unsigned char> current(chunk_size);
    std::vector<unsigned char> ahead(chunk_size);
    std::uint64_t counter = 0;
    std::uint64_t plaintext = 0;
    TC_ASSIGN_OR_RETURN(std::size_t current_length, fill(source, current));
    while (true) {
        TC_ASSIGN_OR_RETURN(const std::size_t ahead_length, fill(source, ahead));
        const Place place = ahead_length == 0 ? Place::last : Place::middle;
        if (counter >= counter_limit || current_length < tag_size) {
            // A piece too short to hold a tag is never written: the file was cut or padded.
            return common::fail(std::string(damaged_text));
        }
        if (counter == 0 && !first_chunk_opens(cipher.get(), header, current, current_length)) {
            // Another key, or this key and a changed first chunk: the key's own chunks tell.
            TC_ASSIGN_OR_RETURN(
                const bool later_opens,
                a_later_chunk_opens(cipher.get(), header, source, ahead, ahead_length));
            if (later_opens || decrypts_to_dump(cipher.get(), header, current, current_length)) {
                return common::fail(std::string(damaged_text));
            }
            return common::fail(std::string(does_not_open_text));
        }
        const std::optional<std::size_t> opened =
            open_chunk(cipher.get(), header, counter, place, current, current_length);
        if (!opened) {
            // The key opened the first chunk, so the file itself is broken.
            return common::fail(std::string(damaged_text));
        }
        TC_TRY(sink.write_all(std::span(current).first(*opened)));
        plaintext += *opened;
        if (place == Place::last) {
            return plaintext;
        }
        ++counter;
        std::swap(current, ahead);
        current_length = ahead_length;
    }
}

common::Result<std::uint64_t> open(const Key& key, Source& source) {
    DiscardSink discard;
    return open(key, source, discard);
}

bool is_sealed(const std::filesystem::path& path) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    std::array<unsigned char, magic.size()> first{};
    FdSource source(file.get());
    const common::Result<std::size_t> got = fill(source, first);
    return got && *got == first.size() && first == magic;
}

} // namespace backup::seal
