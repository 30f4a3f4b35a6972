/*
 * Round-trips byte patterns through sealing and opening, then damages sealed bytes and checks
 * which failure is reported and how much plaintext was let out first. Most data stays in memory: a
 * source hands out bytes in small reads, a sink collects them, and two helpers join these to the
 * seal and open calls. The expected offsets rest on one layout: eight identifying bytes, a
 * seven-byte nonce prefix, then chunks of up to 1 MiB, each followed by a 16-byte tag. Real
 * descriptors and files appear only for the full-disk and recognition tests.
 */
#include "backup/seal.hpp"
#include "common/unique_fd.hpp"
#include "keys.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace seal = backup::seal;
using backup_test::key_of;
using support::FailsWith;
using support::Holds;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t mib = seal::chunk_plaintext_size;

// The fixed hex file further down opens under this key alone, so another argument here would break
// that test. It must also differ from key_of(2), which the tests use as the wrong key.
const seal::Key the_key = key_of(1);

// The i / 997 term shifts the pattern, so that chunks do not look alike: the bytes at i and i + 1
// MiB differ for every i used here. Swapped or repeated chunks therefore cannot pass the content
// comparison by chance.
Bytes plaintext_of(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 31 + i / 997) % 251);
    }
    return bytes;
}

// Gives its bytes in reads of at most `step`, as a pipe would, so filling a chunk takes many reads.
class BytesSource : public seal::Source {
public:
    explicit BytesSource(Bytes bytes, std::size_t step = 70'001)
        : bytes_(std::move(bytes))
        , step_(step) {}

    // At the end of the bytes n becomes 0, which is how a source reports the end of input. at_
    // grows by no more than what is left, so the subtraction cannot wrap. With the default step, 1
    // MiB takes at least 15 reads.
    common::Result<std::size_t> read_some(std::span<unsigned char> into) override {
        const std::size_t n = std::min({into.size(), step_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        return n;
    }

private:
    Bytes bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

class BytesSink : public seal::Sink {
public:
    common::Result<void> write_all(std::span<const unsigned char> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return common::ok();
    }

    Bytes bytes_;
};

// The value that sealing returns is the length of the sealed file, not of the plaintext. A failed
// seal is recorded without stopping, and value_or(0) keeps the second check from reading a value
// that is not there.
Bytes sealed(const Bytes& plaintext, const seal::Key& with = the_key) {
    BytesSource source(plaintext);
    BytesSink sink;
    const auto written = seal::seal(with, source, sink);
    EXPECT_THAT(written, Holds());
    EXPECT_EQ(written.value_or(0), sink.bytes_.size());
    return sink.bytes_;
}

struct Opened {
    common::Result<std::uint64_t> result;
    Bytes plaintext;
};

// The collected plaintext is returned on failure too, so that a test can see how much was written
// before opening gave up.
Opened opened(const Bytes& file, const seal::Key& with = the_key) {
    BytesSource source(file);
    BytesSink sink;
    auto result = seal::open(with, source, sink);
    return {std::move(result), std::move(sink.bytes_)};
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TEST(Seal, RoundTripsAndLaysOutChunksOfOneMebibyte) {
    // Plaintext length, then the file length: 15 + length + 16 for each chunk.
    const std::vector<std::pair<std::size_t, std::size_t>> cases{
        {0, 31},
        {1, 32},
        {mib - 1, 15 + mib - 1 + 16},
        {mib, 1'048'607},
        {mib + 1, 15 + mib + 1 + 32},
        {2 * mib + 5, 15 + 2 * mib + 5 + 48},
    };
    // Empty plaintext still takes one chunk holding just a tag: 15 + 0 + 16 = 31. Exactly 1 MiB
    // stays in one chunk, with no empty one after it, while a single byte more starts a second
    // chunk and adds a second tag.
    for (const auto& [length, file_length] : cases) {
        SCOPED_TRACE(length);
        const Bytes plaintext = plaintext_of(length);
        const Bytes file = sealed(plaintext);
        // This has to stop the test on a mismatch, because the comparison with the magic reads
        // from the start of the file without checking its length.
        ASSERT_EQ(file.size(), file_length);
        EXPECT_TRUE(std::equal(seal::magic.begin(), seal::magic.end(), file.begin()));
        const Opened back = opened(file);
        ASSERT_THAT(back.result, Holds());
        EXPECT_EQ(*back.result, length);
        EXPECT_TRUE(back.plaintext == plaintext);
        // Opening without a sink checks the whole file and still returns the plaintext length.
        BytesSource verified_only(file);
        const auto verified = seal::open(the_key, verified_only);
        ASSERT_THAT(verified, Holds());
        EXPECT_EQ(*verified, length);
    }
}

// A file made by another AES-GCM implementation from the published layout: nonce prefix a0..a6,
// chunk 0 marked last, the header as additional data.
TEST(Seal, OpensAFileSealedElsewhereFromThePublishedLayout) {
    // 36 bytes: 15 of header, 5 of ciphertext for "hello" and 16 of tag. A round trip alone would
    // not notice sealing and opening changing in step; these fixed bytes do.
    const std::string hex =
        "5443424b55500001a0a1a2a3a4a5a6ce2ff31517ea145607b3fb85eb233a88389646f6d8";
    Bytes file;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        file.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    const Opened back = opened(file);
    ASSERT_THAT(back.result, Holds());
    EXPECT_EQ(std::string(back.plaintext.begin(), back.plaintext.end()), "hello");
}

TEST(Seal, DrawsANewNoncePrefixForEveryFile) {
    const Bytes plaintext = plaintext_of(5000);
    const Bytes first = sealed(plaintext);
    const Bytes second = sealed(plaintext);
    // Bytes 8 to 14 are the nonce prefix. AES-GCM loses both its secrecy and its authentication
    // when a nonce repeats under one key, so two files must not share a prefix, even for equal
    // plaintext.
    EXPECT_FALSE(std::equal(first.begin() + 8, first.begin() + 15, second.begin() + 8));
    EXPECT_NE(first, second);
    EXPECT_TRUE(opened(first).plaintext == plaintext);
    EXPECT_TRUE(opened(second).plaintext == plaintext);
}

// A file changed after sealing is refused, and the plaintext of the chunks before the damage is
// all a receiver has seen.
TEST(Seal, RefusesChangedCutOrForeignFiles) {
    const Bytes plaintext = plaintext_of(2 * mib + 100);
    const Bytes file = sealed(plaintext);
    const std::size_t chunk0 = seal::header_size;
    // The second chunk starts at 15 + 1,048,592 = 1,048,607. The file has two full chunks and a
    // last one of 100 bytes plus its tag.
    const std::size_t chunk1 = chunk0 + seal::chunk_size;
    const std::string does_not_open(seal::does_not_open_text);
    const std::string not_sealed(seal::not_sealed_text);
    const std::string damaged(seal::damaged_text);

    // plaintext_seen is the number of bytes the sink must hold when opening fails: whole chunks
    // before the damage, and nothing from the chunk that failed. Cases that name no key use the
    // file's own.
    struct Case {
        std::string reason;
        std::function<Bytes(Bytes)> change;
        std::string sentence;
        std::size_t plaintext_seen;
        seal::Key key = the_key;
    };

    // A key that opens the first chunk is the file's own key: every later failure is damage.
    const std::vector<Case> cases{
        {"one flipped byte in the nonce prefix",
         [](Bytes b) {
             // The prefix goes into the nonce of every chunk, so no chunk opens any more, and the
             // result cannot be told from a wrong key.
             b[10] ^= 1;
             return b;
         },
         does_not_open,
         0},
        {"another format version",
         [](Bytes b) {
             // The version is the last of the eight identifying bytes, so a different one makes
             // the file count as not sealed at all.
             b[7] = 2;
             return b;
         },
         not_sealed,
         0},
        {"one flipped byte in the second chunk",
         [&](Bytes b) {
             b[chunk1 + 5] ^= 0x80;
             return b;
         },
         damaged,
         mib},
        {"one flipped tag byte of the last chunk",
         [](Bytes b) {
             b.back() ^= 1;
             return b;
         },
         damaged,
         2 * mib},
        {"cut after a whole middle chunk",
         [&](Bytes b) {
             // What is left is a header and one intact chunk, but that chunk was not sealed as the
             // last one. Standing at the end it must be refused, or a file cut at a chunk boundary
             // would pass as a shorter backup.
             b.resize(chunk1);
             return b;
         },
         damaged,
         0},
        {"cut after two whole middle chunks",
         [&](Bytes b) {
             b.resize(chunk1 + seal::chunk_size);
             return b;
         },
         damaged,
         mib},
        {"cut inside the last chunk",
         [](Bytes b) {
             b.pop_back();
             return b;
         },
         damaged,
         2 * mib},
        {"cut inside a middle chunk",
         [&](Bytes b) {
             b.resize(chunk1 + 1000);
             return b;
         },
         damaged,
         mib},
        {"cut to less than a tag after a chunk",
         [&](Bytes b) {
             // Ten bytes cannot hold even a tag, yet they show that the first chunk is not the
             // last, so its plaintext is still delivered before the failure.
             b.resize(chunk1 + 10);
             return b;
         },
         damaged,
         mib},
        {"junk appended",
         [](Bytes b) {
             // The last chunk grows from 116 to 216 bytes, still less than a full chunk, so the
             // junk is read as part of it and the tag is looked for in the wrong place.
             b.insert(b.end(), 100, 0x5a);
             return b;
         },
         damaged,
         2 * mib},
        {"the first two chunks swapped",
         [&](Bytes b) {
             // Both chunks are unchanged in themselves; only their positions are wrong, and that
             // has to be enough to refuse them.
             std::swap_ranges(b.begin() + chunk0, b.begin() + chunk1, b.begin() + chunk1);
             return b;
         },
         damaged,
         0},
        {"the first chunk dropped",
         [&](Bytes b) {
             b.erase(b.begin() + chunk0, b.begin() + chunk1);
             return b;
         },
         damaged,
         0},
        {"the second chunk dropped",
         [&](Bytes b) {
             b.erase(b.begin() + chunk1, b.begin() + chunk1 + seal::chunk_size);
             return b;
         },
         damaged,
         mib},
        {"a chunk repeated",
         [&](Bytes b) {
             std::copy(b.begin() + chunk0, b.begin() + chunk1, b.begin() + chunk1);
             return b;
         },
         damaged,
         mib},
        {"a chunk doubled",
         [&](Bytes b) {
             b.insert(b.begin() + chunk1, b.begin() + chunk0, b.begin() + chunk1);
             return b;
         },
         damaged,
         mib},
        {"only the header",
         [](Bytes b) {
             // Even an empty plaintext has one chunk, so a header with nothing after it is a cut
             // file.
             b.resize(15);
             return b;
         },
         damaged,
         0},
        {"a short header",
         [](Bytes b) {
             // The eight identifying bytes are still whole, so this counts as a damaged sealed
             // file and not as a foreign one.
             b.resize(14);
             return b;
         },
         damaged,
         0},
        {"empty", [](Bytes) { return Bytes{}; }, not_sealed, 0},
        {"a plain PostgreSQL dump",
         [](Bytes b) {
             std::copy_n("PGDMP", 5, b.begin());
             return b;
         },
         not_sealed,
         0},
        {"another key", [](Bytes b) { return b; }, does_not_open, 0, key_of(2)},
        // The later chunks verify under the key, so the key is the file's own.
        {"one flipped bit in the first chunk",
         [&](Bytes b) {
             b[chunk0 + 1000] ^= 0x04;
             return b;
         },
         damaged,
         0},
        {"one flipped bit in the first chunk, another key",
         [&](Bytes b) {
             b[chunk0 + 1000] ^= 0x04;
             return b;
         },
         does_not_open,
         0,
         key_of(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The change gets its own copy of the file, so damage does not carry over from one case to
        // the next.
        const Opened back = opened(c.change(file), c.key);
        EXPECT_THAT(back.result, FailsWith(c.sentence));
        // Stopping here on a wrong size keeps the comparison below from running past the end of
        // the original plaintext.
        ASSERT_EQ(back.plaintext.size(), c.plaintext_seen);
        EXPECT_TRUE(std::equal(back.plaintext.begin(), back.plaintext.end(), plaintext.begin()));
    }
}

// A backup of one chunk: damage inside it shows in what the key decrypts, which still begins as
// every dump does, while another key decrypts it to noise.
TEST(Seal, DamageToABackupOfOneChunkIsToldFromAnotherKey) {
    Bytes dump = plaintext_of(5000);
    std::copy(seal::dump_mark.begin(), seal::dump_mark.end(), dump.begin());
    const Bytes file = sealed(dump);

    struct Case {
        std::string reason;
        std::size_t at;
        seal::Key key;
        std::string sentence;
    };

    // The file is 15 + 5000 + 16 = 5031 bytes, so size - 3 lies in the tag. GCM encrypts with a
    // key stream, so a flipped ciphertext bit changes just that bit of the text and leaves the
    // mark at the start readable. A changed nonce gives another key stream, which destroys the
    // mark as a wrong key does.
    const std::vector<Case> cases{
        {"a flipped bit in the text",
         seal::header_size + 2000,
         the_key,
         std::string(seal::damaged_text)},
        {"a flipped bit in the tag", file.size() - 3, the_key, std::string(seal::damaged_text)},
        {"a flipped bit, another key",
         seal::header_size + 2000,
         key_of(2),
         std::string(seal::does_not_open_text)},
        {"a flipped bit in the nonce prefix", 9, the_key, std::string(seal::does_not_open_text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Bytes changed = file;
        changed[c.at] ^= 0x10;
        const Opened back = opened(changed, c.key);
        EXPECT_THAT(back.result, FailsWith(c.sentence));
        // The mark serves only to choose the sentence; text whose tag does not match must not
        // reach the sink.
        EXPECT_TRUE(back.plaintext.empty());
    }
    EXPECT_THAT(opened(file, key_of(2)).result, FailsWith(std::string(seal::does_not_open_text)));
}

TEST(Seal, ReadAndWriteFailuresKeepTheirOwnText) {
    class Broken : public seal::Source {
    public:
        common::Result<std::size_t> read_some(std::span<unsigned char>) override {
            return common::fail("Input/output error");
        }
    } broken;

    BytesSink sink;
    EXPECT_THAT(seal::seal(the_key, broken, sink), FailsWith("Input/output error"));
    // The header goes out before the first read, so a source that fails at once still leaves those
    // 15 bytes in the sink.
    EXPECT_EQ(sink.bytes_.size(), seal::header_size);
    EXPECT_THAT(seal::open(the_key, broken, sink), FailsWith("Input/output error"));

    // On Linux, writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
    const common::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    seal::FdSink to_full(full.get());
    BytesSource source(plaintext_of(100));
    EXPECT_THAT(seal::seal(the_key, source, to_full), FailsWith("No space left on device"));
    BytesSource file(sealed(plaintext_of(100)));
    EXPECT_THAT(seal::open(the_key, file, to_full), FailsWith("No space left on device"));
}

TEST(Seal, RecognisesASealedFileByItsFirstEightBytes) {
    support::TempFolder folder;
    const Bytes file = sealed(plaintext_of(10));
    // Eight matching bytes are enough, even with no nonce prefix or chunk after them; seven are
    // not. Being recognised says nothing about whether the file opens.
    const std::vector<std::pair<Bytes, bool>> cases{
        {file, true},
        {Bytes(file.begin(), file.begin() + 8), true},
        {Bytes(file.begin(), file.begin() + 7), false},
        {Bytes{'P', 'G', 'D', 'M', 'P', 1, 14, 0, 4, 8}, false},
        {Bytes{}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto path = folder.path() / std::to_string(i);
        write_file(path, cases[i].first);
        EXPECT_EQ(seal::is_sealed(path), cases[i].second);
    }
    // A path that cannot be read as a file gives a plain false, so callers cannot tell it from an
    // unsealed file.
    EXPECT_FALSE(seal::is_sealed(folder.path() / "missing"));
    EXPECT_FALSE(seal::is_sealed(folder.path()));
}

} // namespace
