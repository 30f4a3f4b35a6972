#include "catalog/commands.hpp"
#include "catalog/page_commands.hpp"
#include "catalog/thumb.hpp"
#include "catalog/work_thumb.hpp"
#include "catalog_fixture.hpp"
#include "common/app_support.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using catalog::thumb::make_thumb;
using catalog::thumb::Tool;
using support::names_in;
using json = nlohmann::json;

// ---- Pictures made for the tests with the image library ----

struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};

using Image = std::unique_ptr<VipsImage, Unref>;

void start_vips() {
    static const bool started = vips_init("thumb_test") == 0;
    ASSERT_TRUE(started) << vips_error_buffer();
}

// A picture of `width` x `height` with `bands` bands in `format`, a gradient so it is no flat
// colour, saved to `path` (its suffix picks the file format).
void save_picture(const fs::path& path,
                  int width,
                  int height,
                  int bands = 3,
                  VipsBandFormat format = VIPS_FORMAT_UCHAR,
                  int orientation = 0) {
    start_vips();
    VipsImage* made = nullptr;
    ASSERT_EQ(vips_xyz(&made, width, height, nullptr), 0) << vips_error_buffer();
    Image image(made);
    // Bands of the coordinates, replicated up to the wanted number of bands.
    ASSERT_EQ(vips_bandjoin_const1(image.get(), &made, 90.0, nullptr), 0);
    image.reset(made);
    VipsImage* parts[4] = {image.get(), image.get(), image.get(), image.get()};
    ASSERT_EQ(vips_bandjoin(parts, &made, 4, nullptr), 0);
    image.reset(made);
    ASSERT_EQ(vips_extract_band(image.get(), &made, 0, "n", bands, nullptr), 0);
    image.reset(made);
    ASSERT_EQ(vips_cast(image.get(), &made, format, nullptr), 0);
    image.reset(made);
    made = vips_image_copy_memory(image.get());
    ASSERT_NE(made, nullptr);
    image.reset(made);
    image->Type = bands >= 3 ? (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                             : VIPS_INTERPRETATION_sRGB)
                             : VIPS_INTERPRETATION_B_W;
    if (orientation != 0) {
        vips_image_set_int(image.get(), "orientation", orientation);
    }
    ASSERT_EQ(vips_image_write_to_file(image.get(), path.c_str(), nullptr), 0)
        << vips_error_buffer();
}

struct Shape {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::string loader;
};

Shape shape_of(const fs::path& path) {
    start_vips();
    VipsImage* read = vips_image_new_from_file(path.c_str(), nullptr);
    if (read == nullptr) {
        return {};
    }
    Image image(read);
    const char* loader = vips_foreign_find_load(path.c_str());
    return Shape{.width = vips_image_get_width(read),
                 .height = vips_image_get_height(read),
                 .bands = vips_image_get_bands(read),
                 .loader = loader != nullptr ? loader : ""};
}

rings::ring0::Originals root_of(const fs::path& folder) {
    auto opened = rings::ring0::Originals::open(folder);
    EXPECT_TRUE(opened);
    return std::move(*opened);
}

class ThumbTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(pictures_); }

    support::TempFolder folder_;
    fs::path pictures_ = folder_.path() / "pictures";
    fs::path thumbs_ = folder_.path() / "thumbs";
};

TEST_F(ThumbTest, PicturesOfEveryKindBecomeSmallUprightJpegsOrNone) {
    struct Case {
        std::string file;
        int width, height, bands;
        VipsBandFormat format;
        int orientation;
        int expected_width, expected_height, expected_bands;
        // The picture's own size upright, as the tool reports it.
        catalog::thumb::PictureSize upright;
    };

    const std::vector<Case> cases = {
        {"large.jpg", 2000, 1500, 3, VIPS_FORMAT_UCHAR, 0, 512, 384, 3, {2000, 1500}},
        {"alpha.png", 600, 800, 4, VIPS_FORMAT_UCHAR, 0, 384, 512, 3, {600, 800}},
        {"deep.tif", 1024, 1024, 3, VIPS_FORMAT_USHORT, 0, 512, 512, 3, {1024, 1024}},
        {"grey.png", 700, 70, 1, VIPS_FORMAT_UCHAR, 0, 512, 51, 1, {700, 70}},
        // Orientation 6: stored on its side, shown turned a quarter clockwise.
        {"turned.jpg", 600, 300, 3, VIPS_FORMAT_UCHAR, 6, 256, 512, 3, {300, 600}},
        {"small.jpg", 100, 50, 3, VIPS_FORMAT_UCHAR, 0, 100, 50, 3, {100, 50}},
    };
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        save_picture(pictures_ / c.file, c.width, c.height, c.bands, c.format, c.orientation);
        auto made = catalog::thumb::make_thumb_measured(roots, c.file, "w-" + c.file, thumbs_);
        ASSERT_THAT(made, support::Holds());
        ASSERT_TRUE(made->path.has_value());
        EXPECT_EQ(fs::path(*made->path), thumbs_ / ("w-" + c.file + ".jpg"));
        EXPECT_EQ(made->size, c.upright);
        const Shape shape = shape_of(*made->path);
        EXPECT_EQ(shape.loader, "VipsForeignLoadJpegFile");
        EXPECT_EQ(shape.width, c.expected_width);
        EXPECT_EQ(shape.height, c.expected_height);
        EXPECT_EQ(shape.bands, c.expected_bands);
    }

    // Files that are no picture give none and leave nothing behind.
    const fs::path thumbs_before = thumbs_;
    const auto kept = names_in(thumbs_);
    {
        std::ofstream(pictures_ / "noise.jpg") << std::string(4096, '\x5a');
        std::string jpeg = common::read_file(pictures_ / "large.jpg").value();
        std::ofstream(pictures_ / "broken.jpg") << jpeg.substr(0, 2) << std::string(2000, '\x01');
    }
    for (const std::string file : {"noise.jpg", "broken.jpg"}) {
        SCOPED_TRACE(file);
        auto made = make_thumb(roots, file, "w-" + file, thumbs_);
        ASSERT_THAT(made, support::Holds());
        EXPECT_FALSE(made->has_value());
    }
    EXPECT_EQ(names_in(thumbs_before), kept);
}

// The CRC-32 of a PNG chunk's type and data.
std::uint32_t png_crc(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFFU);
    }
}

// A small picture whose header claims `width` x `height`: a real PNG or JPEG of 8 x 8 pixels
// with the size in its header (PNG's IHDR, with its CRC made again; JPEG's frame header) changed.
std::string claiming(const fs::path& small, std::uint32_t width, std::uint32_t height) {
    std::string bytes = common::read_file(small).value();
    if (small.extension() == ".png") {
        const std::size_t ihdr = bytes.find("IHDR");
        put_big_endian(bytes, ihdr + 4, width, 4);
        put_big_endian(bytes, ihdr + 8, height, 4);
        put_big_endian(bytes, ihdr + 17, png_crc(std::string_view(bytes).substr(ihdr, 17)), 4);
    } else {
        const std::size_t frame = bytes.find("\xFF\xC0");
        put_big_endian(bytes, frame + 5, height, 2);
        put_big_endian(bytes, frame + 7, width, 2);
    }
    return bytes;
}

// A picture of a few bytes that claims to be enormous is refused on its header's word, at once and
// with a sentence, and leaves no thumbnail; a claim within the ceiling is still read.
TEST_F(ThumbTest, APictureClaimingMoreThanAThousandMegapixelsIsRefusedFromItsHeader) {
    struct Case {
        std::string file;
        std::uint32_t width, height;
    };

    save_picture(pictures_ / "small.png", 8, 8);
    save_picture(pictures_ / "small.jpg", 8, 8);
    const std::vector<Case> refused{
        {"huge.png", 100'000, 100'000},
        {"wide.png", 1'000'001, 1'000},
        {"huge.jpg", 65'000, 65'000},
    };
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    const fs::path tool = catalog::thumb::installed_tool().program;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.file);
        const fs::path small = pictures_ / ("small" + fs::path(c.file).extension().string());
        const std::string bytes = claiming(small, c.width, c.height);
        EXPECT_LT(bytes.size(), 1000U);
        std::ofstream(pictures_ / c.file, std::ios::binary) << bytes;

        const fs::path said = folder_.path() / "said.txt";
        const std::string command = "'" + tool.string() + "' < '" + (pictures_ / c.file).string() +
                                    "' > /dev/null 2> '" + said.string() + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(common::read_file(said).value(),
                  "trezzolane-thumb: the picture claims " + std::to_string(c.width) + " x " +
                      std::to_string(c.height) +
                      " pixels, more than the 1000 megapixels of the largest real masters, so no "
                      "thumbnail is made\n");

        auto made = make_thumb(roots, c.file, "w-" + c.file, thumbs_);
        ASSERT_THAT(made, support::Holds());
        EXPECT_FALSE(made->has_value());
    }
    EXPECT_TRUE(names_in(thumbs_).empty());
}

TEST(ThumbSizeTest, OnlyTheToolsOwnLineReadsAsASize) {
    using catalog::thumb::PictureSize;
    using catalog::thumb::size_of_output;
    EXPECT_EQ(size_of_output("640 480\n"), (PictureSize{640, 480}));
    EXPECT_EQ(size_of_output("1 1000000\n"), (PictureSize{1, 1'000'000}));
    for (const std::string_view other : {"",
                                         "640 480",
                                         "640  480\n",
                                         "640\n",
                                         "0 480\n",
                                         "-1 480\n",
                                         "640 1000001\n",
                                         "99999999999 1\n",
                                         "640 480\nmore\n",
                                         "640x480\n",
                                         " 640 480\n"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(size_of_output(other).has_value());
    }
}

TEST_F(ThumbTest, AThumbnailIsMadeOnceAndFoundAgainWithoutTheTool) {
    save_picture(pictures_ / "a.jpg", 900, 600);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    auto first = make_thumb(roots, "a.jpg", "work", thumbs_);
    ASSERT_THAT(first, support::Holds());
    ASSERT_TRUE(first->has_value());

    // The tool is gone and the picture too: the file made before is still the answer.
    fs::remove(pictures_ / "a.jpg");
    const Tool missing{.program = folder_.path() / "no-such-tool"};
    auto again = make_thumb(roots, "a.jpg", "work", thumbs_, missing);
    ASSERT_THAT(again, support::Holds());
    EXPECT_EQ(*again, *first);

    // A tool that cannot be started is a failure only when a thumbnail has to be made.
    save_picture(pictures_ / "b.jpg", 90, 60);
    EXPECT_THAT(make_thumb(roots, "b.jpg", "other", thumbs_, missing),
                support::FailsWith(fmt::format("starting {}: No such file or directory",
                                               missing.program.string())));
}

TEST_F(ThumbTest, AFailingOrSlowToolLeavesNoFileAndALaterRequestTriesAgain) {
    save_picture(pictures_ / "a.jpg", 90, 60);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    // Stand-in tools that write part of a file, then fail or hang.
    const fs::path failing = folder_.path() / "failing.sh";
    const fs::path hanging = folder_.path() / "hanging.sh";
    std::ofstream(failing) << "#!/bin/sh\nprintf 'half'\nexit 3\n";
    std::ofstream(hanging) << "#!/bin/sh\nprintf 'half'\nexec sleep 30\n";
    fs::permissions(failing, fs::perms::owner_all);
    fs::permissions(hanging, fs::perms::owner_all);

    for (const Tool& tool :
         {Tool{.program = failing},
          Tool{.program = hanging, .time_limit = std::chrono::milliseconds(300)}}) {
        SCOPED_TRACE(tool.program.string());
        auto made = make_thumb(roots, "a.jpg", "work", thumbs_, tool);
        ASSERT_THAT(made, support::Holds());
        EXPECT_FALSE(made->has_value());
        EXPECT_TRUE(names_in(thumbs_).empty());
    }
    auto made = make_thumb(roots, "a.jpg", "work", thumbs_);
    ASSERT_THAT(made, support::Holds());
    EXPECT_TRUE(made->has_value());
}

// The tool runs confined: a stand-in that tries to read a file of the user's, reach the network
// or write beside the thumbnail reports what it could do as its "thumbnail".
TEST_F(ThumbTest, TheToolSeesOnlyItsPictureAndItsOutput) {
    save_picture(pictures_ / "a.jpg", 90, 60);
    const fs::path secret = fs::canonical(folder_.path()) / "secret.txt";
    std::ofstream(secret) << "secret";
    const fs::path probe = folder_.path() / "probe.sh";
    std::ofstream(probe) << "#!/bin/sh\n"
                            "head -c 3 | od -An -tx1 | tr -d ' \\n'\n"
                            "cat '"
                         << secret.string()
                         << "' 2>/dev/null && echo ' read-secret'\n"
                            "touch /tmp/x '"
                         << fs::canonical(thumbs_.parent_path()).string()
                         << "/planted' 2>/dev/null; ls /tmp/x >/dev/null 2>&1 && echo ' tmp'\n"
                            "printf ' nice=%s' \"$(cut -d' ' -f19 /proc/self/stat)\"\n"
                            "printf ' %s' \"$(ls /proc | grep -c '^[0-9]')\"\n";
    fs::permissions(probe, fs::perms::owner_all);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    auto made = make_thumb(roots, "a.jpg", "work", thumbs_, Tool{.program = probe});
    ASSERT_THAT(made, support::Holds());
    ASSERT_TRUE(made->has_value());
    // It read the picture's first bytes (a JPEG's mark), no secret, wrote only to its own
    // temporary folder and saw a handful of processes, none of the host's.
    const std::string report = common::read_file(**made).value();
    EXPECT_TRUE(report.starts_with("ffd8ff")) << report;
    EXPECT_THAT(report, testing::Not(testing::HasSubstr("secret")));
    EXPECT_THAT(report, testing::HasSubstr(" tmp"));
    // It decodes at the lowest CPU priority, so commands answer meanwhile.
    EXPECT_THAT(report, testing::HasSubstr(" nice=19"));
    EXPECT_FALSE(fs::exists(thumbs_.parent_path() / "planted"));
    EXPECT_LT(std::stoi(report.substr(report.rfind(' ') + 1)), 10) << report;
    // The thumbnail is the user's own.
    EXPECT_EQ(fs::status(**made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The image library reads loading options from a bracketed suffix of a file name; the picture
// reaches the tool as a stream, so the name is only ever a name.
TEST_F(ThumbTest, OptionsInAFileNameAreNeverRead) {
    save_picture(pictures_ / "real.png", 300, 200);
    std::ofstream(pictures_ / "real.png[memory=true]") << std::string(4096, '\x5a');
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));

    auto bracketed = make_thumb(roots, "real.png[memory=true]", "bracketed", thumbs_);
    ASSERT_THAT(bracketed, support::Holds());
    EXPECT_FALSE(bracketed->has_value());
    EXPECT_TRUE(names_in(thumbs_).empty());

    auto real = make_thumb(roots, "real.png", "real", thumbs_);
    ASSERT_THAT(real, support::Holds());
    ASSERT_TRUE(real->has_value());
    EXPECT_EQ(shape_of(**real).width, 300);
}

TEST_F(ThumbTest, PathsOutsideTheOriginalsGiveNoneAndTheFirstRootWins) {
    const fs::path second = folder_.path() / "second";
    const fs::path outside = folder_.path() / "outside";
    fs::create_directories(second);
    fs::create_directories(outside);
    save_picture(outside / "secret.jpg", 64, 64);
    save_picture(pictures_ / "both.jpg", 200, 100);
    save_picture(second / "both.jpg", 100, 200);
    save_picture(second / "only.jpg", 30, 40);
    fs::create_symlink(outside / "secret.jpg", pictures_ / "link.jpg");
    fs::create_directory_symlink(outside, pictures_ / "out");

    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    roots.push_back(root_of(second));
    for (const std::string& path : {(outside / "secret.jpg").string(),
                                    std::string("../outside/secret.jpg"),
                                    std::string("link.jpg"),
                                    std::string("out/secret.jpg"),
                                    std::string("missing.jpg")}) {
        SCOPED_TRACE(path);
        auto made = make_thumb(roots, path, "escape", thumbs_);
        ASSERT_THAT(made, support::Holds());
        EXPECT_FALSE(made->has_value());
    }

    auto both = make_thumb(roots, "both.jpg", "both", thumbs_);
    ASSERT_THAT(both, support::Holds());
    EXPECT_EQ(shape_of(**both).width, 200);
    auto only = make_thumb(roots, "only.jpg", "only", thumbs_);
    ASSERT_THAT(only, support::Holds());
    EXPECT_EQ(shape_of(**only).width, 30);
    // A name that is no plain file name never names a file.
    auto named = make_thumb(roots, "both.jpg", "../escape", thumbs_);
    ASSERT_THAT(named, support::Holds());
    EXPECT_FALSE(named->has_value());
}

// A folder on the picture's way swapped with a link to another folder every few milliseconds,
// from two threads, while the picture is opened and thumbnails of it are asked for: every opening
// and every thumbnail, and the size the tool reports, come from the picture inside the folder,
// never from the one the link leads to. The stand-in tool copies the picture's one line to its
// thumbnail and reports it as the size.
TEST_F(ThumbTest, AFolderSwappedForALinkNeverGivesTheFileOutside) {
    const fs::path outside = folder_.path() / "outside";
    fs::create_directories(pictures_ / "sub");
    fs::create_directories(outside);
    std::ofstream(pictures_ / "sub" / "a.png") << "40 30\n";
    std::ofstream(outside / "a.png") << "70 20\n";
    fs::create_directory_symlink(outside, pictures_ / "swap");
    const fs::path copier = fs::canonical(folder_.path()) / "copier.sh";
    std::ofstream(copier) << "#!/bin/sh\nread line\nprintf '%s' \"$line\"\n"
                             "printf '%s\\n' \"$line\" >&2\n";
    fs::permissions(copier, fs::perms::owner_all);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::vector<std::thread> swappers;
    for (int i = 0; i < 2; ++i) {
        swappers.emplace_back([&] {
            while (!done) {
                if (::renameat2(AT_FDCWD,
                                (pictures_ / "sub").c_str(),
                                AT_FDCWD,
                                (pictures_ / "swap").c_str(),
                                RENAME_EXCHANGE) == 0) {
                    ++swaps;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    std::map<std::string, int> opened;
    for (int i = 0; i < 2000; ++i) {
        const auto picture =
            rings::ring0::open_original(roots, "sub/a.png", rings::ring0::Use::reading);
        char line[8] = {};
        opened[picture && ::read(picture->file.get(), line, 5) == 5 ? line : "none"] += 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::map<std::string, int> made;
    std::mutex lock;
    std::vector<std::thread> requests;
    for (int t = 0; t < 4; ++t) {
        requests.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto answer = catalog::thumb::make_thumb_measured(roots,
                                                                  "sub/a.png",
                                                                  fmt::format("w{}-{}", t, i),
                                                                  thumbs_,
                                                                  Tool{.program = copier});
                std::string seen = "failed";
                if (answer && answer->path) {
                    seen = common::read_file(*answer->path).value_or("unreadable");
                    const auto size = answer->size.value_or(catalog::thumb::PictureSize{});
                    seen += fmt::format(" as {} {}", size.width, size.height);
                } else if (answer) {
                    seen = "none";
                }
                const std::lock_guard guard(lock);
                made[seen] += 1;
            }
        });
    }
    for (auto& request : requests) {
        request.join();
    }
    done = true;
    for (auto& swapper : swappers) {
        swapper.join();
    }
    EXPECT_GT(swaps.load(), 100);
    // Opened from inside, or not at all while the link stood in the folder's place.
    EXPECT_GT(opened["40 30"], 0);
    EXPECT_EQ(opened["40 30"] + opened["none"], 2000) << testing::PrintToString(opened);
    // On a loaded machine every request may meet the link; none may ever give the file outside.
    EXPECT_EQ(made["40 30 as 40 30"] + made["none"], 200) << testing::PrintToString(made);

    // The folder back in its place and left there: the picture inside is made.
    if (fs::is_symlink(pictures_ / "sub")) {
        ASSERT_EQ(::renameat2(AT_FDCWD,
                              (pictures_ / "sub").c_str(),
                              AT_FDCWD,
                              (pictures_ / "swap").c_str(),
                              RENAME_EXCHANGE),
                  0);
    }
    auto after = catalog::thumb::make_thumb_measured(
        roots, "sub/a.png", "after", thumbs_, Tool{.program = copier});
    ASSERT_THAT(after, support::Holds());
    ASSERT_TRUE(after->path.has_value());
    EXPECT_EQ(common::read_file(*after->path).value_or("unreadable"), "40 30");
    EXPECT_EQ(after->size, (catalog::thumb::PictureSize{.width = 40, .height = 30}));
}

TEST_F(ThumbTest, TwoRequestsAtOnceLeaveOneGoodFile) {
    save_picture(pictures_ / "a.jpg", 3000, 2000);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(thumbs_);
        std::vector<std::optional<std::string>> answers(2);
        std::vector<std::thread> threads;
        for (auto& answer : answers) {
            threads.emplace_back([&] {
                auto made = make_thumb(roots, "a.jpg", "work", thumbs_);
                answer = made ? *made : std::nullopt;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (const auto& answer : answers) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(shape_of(*answer).width, 512);
        }
        EXPECT_EQ(names_in(thumbs_), std::vector<std::string>{"work.jpg"});
    }
}

// The tool processes of the stand-in `script` running now, found by their command line. A copy the
// shell has forked to start `cat` or `sleep` carries the same line until it execs, so a process
// whose parent is itself such a shell is not another run of the tool.
int tools_running(const fs::path& script) {
    std::map<std::string, std::string> shells; // pid -> parent's pid
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto line = common::read_file(entry.path() / "cmdline", 1 << 16);
        if (!line) {
            continue;
        }
        // "/bin/sh\0<script>\0": the shell running the script, not the sandbox that names it.
        const std::size_t first = line->find('\0');
        if (first == std::string::npos || !line->substr(0, first).ends_with("sh") ||
            line->compare(first + 1, script.string().size(), script.string()) != 0) {
            continue;
        }
        auto status = common::read_file(entry.path() / "status", 1 << 16);
        std::string parent;
        if (status) {
            const std::size_t at = status->find("\nPPid:");
            if (at != std::string::npos) {
                const std::size_t from = status->find_first_of("0123456789", at);
                const std::size_t to = status->find('\n', from);
                parent = status->substr(from, to - from);
            }
        }
        shells.emplace(pid, parent);
    }
    int running = 0;
    for (const auto& [pid, parent] : shells) {
        running += shells.contains(parent) ? 0 : 1;
    }
    return running;
}

// Eight thumbnails asked for at once (a page of large masters): no more runs of the tool decode
// at the same time than the bound, and every thumbnail is made.
TEST_F(ThumbTest, RequestsAtOnceRunNoMoreToolsThanTheBound) {
    save_picture(pictures_ / "a.jpg", 90, 60);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    const fs::path slow = fs::canonical(folder_.path()) / "slow.sh";
    std::ofstream(slow) << "#!/bin/sh\ncat >/dev/null\nsleep 0.4\nprintf 'made'\n";
    fs::permissions(slow, fs::perms::owner_all);

    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most.load(), tools_running(slow));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> requests;
    std::atomic<int> made{0};
    for (int i = 0; i < 8; ++i) {
        requests.emplace_back([&, i] {
            auto answer = make_thumb(
                roots, "a.jpg", fmt::format("work{}", i), thumbs_, Tool{.program = slow});
            if (answer && answer->has_value()) {
                ++made;
            }
        });
    }
    for (auto& request : requests) {
        request.join();
    }
    done = true;
    watcher.join();
    EXPECT_EQ(made.load(), 8);
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), catalog::thumb::tools_at_once);
}

// ---- Settings and folders ----

class PictureSettingsTest : public ::testing::Test {
protected:
    common::Environment environment() const {
        return common::Environment({{"TREZZOLANE_APP_SUPPORT", support_.string()}});
    }

    // The picture settings as a command reads them: one reading of settings.json.
    static catalog::thumb::PictureSettings pictures(const common::Environment& environment) {
        return catalog::thumb::picture_settings(
            library::registry::read_settings_snapshot(common::app_support_dir(environment)),
            environment);
    }

    void write(const std::string& file, const std::string& text) const {
        ASSERT_THAT(common::write_atomically(support_ / file, text), support::Holds());
    }

    support::TempFolder folder_;
    fs::path support_ = folder_.path() / "support";
};

TEST_F(PictureSettingsTest, TheThumbnailFolderFollowsSettingsThenCurrentLibraryThenSupport) {
    const std::string id = "7d0c3f5e-2a51-4c1e-9a9e-0c5f2b8e4d11";
    const std::string registry = json{{"format", "trezzolane.libraries/1"},
                                      {"current", id},
                                      {"libraries", {{{"id", id}, {"folder", "/lib/one"}}}}}
                                     .dump();

    struct Case {
        std::string name;
        std::optional<std::string> settings;
        std::optional<std::string> libraries;
        fs::path thumbs;
        std::vector<fs::path> roots;
    };

    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt, "support/thumbs", {}},
        {"current library", std::nullopt, registry, "/lib/one/thumbs", {}},
        {"settings win",
         R"({"pictures": {"roots": ["/p/a", "/p/b"], "thumbs": "/t"}, "other": 1})",
         registry,
         "/t",
         {"/p/a", "/p/b"}},
        {"roots only",
         R"({"pictures": {"roots": ["/p/a"]}})",
         registry,
         "/lib/one/thumbs",
         {"/p/a"}},
        {"repeated key",
         R"({"pictures": {"thumbs": "/t", "thumbs": "/u"}})",
         registry,
         "/lib/one/thumbs",
         {}},
        {"wrong type", R"({"pictures": {"roots": "/p/a"}})", std::nullopt, "support/thumbs", {}},
        {"not json", "{", registry, "/lib/one/thumbs", {}},
        {"entry without folder",
         std::nullopt,
         json{{"current", id}, {"libraries", {{{"id", id}}}}}.dump(),
         "support/thumbs",
         {}},
        {"current not listed",
         std::nullopt,
         json{{"current", "00000000-0000-4000-8000-000000000000"},
              {"libraries", {{{"id", id}, {"folder", "/lib/one"}}}}}
             .dump(),
         "support/thumbs",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support_);
        fs::create_directories(support_);
        if (c.settings) {
            write("settings.json", *c.settings);
        }
        if (c.libraries) {
            write("libraries.json", *c.libraries);
        }
        const auto settings = pictures(environment());
        EXPECT_EQ(settings.thumbs, c.thumbs.is_absolute() ? c.thumbs : folder_.path() / c.thumbs);
        EXPECT_EQ(settings.roots, c.roots);
    }

    // An empty TREZZOLANE_APP_SUPPORT is ignored in favour of the real support folder.
    const common::Environment empty(
        {{"TREZZOLANE_APP_SUPPORT", ""}, {"XDG_DATA_HOME", (folder_.path() / "data").string()}});
    EXPECT_EQ(pictures(empty).thumbs.parent_path().parent_path(), folder_.path() / "data");
}

TEST_F(PictureSettingsTest, FolderStatesSayWhichOriginalsCanBeListed) {
    fs::create_directories(support_);
    EXPECT_TRUE(catalog::thumb::folder_states(pictures(environment())).empty());

    const fs::path present = folder_.path() / "present";
    const fs::path locked = folder_.path() / "locked";
    const fs::path gone = folder_.path() / "gone";
    fs::create_directories(present);
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    write(
        "settings.json",
        json{{"pictures", {{"roots", {gone.string(), present.string(), locked.string()}}}}}.dump());

    const auto states = catalog::thumb::folder_states(pictures(environment()));
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].path, gone.string());
    EXPECT_FALSE(states[0].reachable);
    EXPECT_EQ(states[1].path, present.string());
    EXPECT_TRUE(states[1].reachable);
    // Root may list any folder.
    EXPECT_EQ(states[2].reachable, ::geteuid() == 0);
    // Folders that exist become originals roots, in order, listable or not.
    const auto roots = catalog::thumb::picture_originals(pictures(environment()));
    EXPECT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots.front().root(), fs::canonical(present));
    fs::permissions(locked, fs::perms::owner_all);
}

// ---- The commands ----

class ThumbCommandsTest : public catalog_test::CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // Each test runs in a process of its own, so the environment the commands capture is this.
        fs::create_directories(pictures_);
        fs::create_directories(folder_.path() / "support");
        fs::create_directories(pictures_);
        ASSERT_THAT(
            common::write_atomically(
                folder_.path() / "support" / "settings.json",
                json{{"pictures", {{"roots", {pictures_.string()}}, {"thumbs", thumbs_.string()}}}}
                    .dump()),
            support::Holds());
    }

    support::Reply call(const json& args) { return bench_.call("thumb_path", args); }

    support::TempFolder folder_;
    // Each test runs in a process of its own, and the program's environment is captured once, when
    // the shared state is made: the support folder is named before that.
    bool support_named_ =
        ::setenv("TREZZOLANE_APP_SUPPORT", (folder_.path() / "support").c_str(), 1) == 0;
    fs::path pictures_ = folder_.path() / "pictures";
    fs::path thumbs_ = folder_.path() / "thumbs";
    support::Bench bench_{{catalog::command_rows(), catalog::page_command_rows()}};
};

TEST_F(ThumbCommandsTest, ThumbPathAnswersAPathOrNull) {
    EXPECT_THAT(call({{"workId", "not-an-id"}}),
                support::FailsWith("Not connected to the art database"));
    open_in(bench_.state);
    EXPECT_THAT(call({{"workId", "not-an-id"}}), support::FailsWith("bad work id"));

    save_picture(pictures_ / "a.jpg", 800, 400);
    add_bare_work("shown");
    add_bare_work("hidden");
    add_bare_work("pathless");
    as_writer("UPDATE art_works SET picture_path = 'a.jpg', has_picture = true "
              "WHERE id = md5('shown')::uuid; "
              "UPDATE art_works SET picture_path = 'a.jpg', has_picture = false "
              "WHERE id = md5('hidden')::uuid; "
              "UPDATE art_works SET picture_path = NULL, has_picture = true "
              "WHERE id = md5('pathless')::uuid");
    const std::string shown = of_work("w.id", "shown");
    ASSERT_EQ(of_work("w.picture_path || w.has_picture::text", "shown"), "a.jpgtrue");

    for (const std::string key : {"hidden", "pathless"}) {
        SCOPED_TRACE(key);
        auto reply = call({{"workId", of_work("w.id", key)}});
        ASSERT_THAT(reply, support::Holds());
        EXPECT_TRUE(reply->is_null());
    }
    auto unknown = call({{"workId", "00000000-0000-4000-8000-000000000000"}});
    ASSERT_THAT(unknown, support::Holds());
    EXPECT_TRUE(unknown->is_null());

    EXPECT_EQ(of_work("coalesce(w.image_width_px::text, 'none')", "shown"), "none");
    auto reply = call({{"workId", shown}});
    ASSERT_THAT(reply, support::Holds());
    EXPECT_EQ(reply->get<std::string>(), (thumbs_ / (shown + ".jpg")).string());
    EXPECT_EQ(shape_of(reply->get<std::string>()).width, 512);
    // The first making records the picture's size on the work.
    EXPECT_EQ(of_work("w.image_width_px || 'x' || w.image_height_px", "shown"), "800x400");

    // The id as the page sent it names the file.
    std::string upper = shown;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto upper_reply = call({{"workId", upper}});
    ASSERT_THAT(upper_reply, support::Holds());
    EXPECT_EQ(upper_reply->get<std::string>(), (thumbs_ / (upper + ".jpg")).string());

    auto folders = bench_.call("picture_folders", json::object());
    ASSERT_THAT(folders, support::Holds());
    EXPECT_EQ(folders->dump(),
              nlohmann::ordered_json::array(
                  {nlohmann::ordered_json{{"path", pictures_.string()}, {"reachable", true}}})
                  .dump());
}

// Ends the `sleep` that each running copy of the stand-in `script` waits in, so that copy finishes
// at once and well. Gives how many it ended.
int end_sleeps_of(const fs::path& script) {
    int ended = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            common::read_file(entry.path() / "comm", 64).value_or("") != "sleep\n") {
            continue;
        }
        auto status = common::read_file(entry.path() / "status", 1 << 16).value_or("");
        const std::size_t at = status.find("\nPPid:");
        if (at == std::string::npos) {
            continue;
        }
        const std::size_t from = status.find_first_of("0123456789", at);
        const std::string parent = status.substr(from, status.find('\n', from) - from);
        const auto line = common::read_file(fs::path("/proc") / parent / "cmdline", 1 << 16);
        if (line && line->find(script.string()) != std::string::npos &&
            ::kill(std::stoi(pid), SIGTERM) == 0) {
            ++ended;
        }
    }
    return ended;
}

// A wall of pictures asked for at once while every run of the tool is held: two decode, four wait,
// the rest are answered busy at once, and meanwhile the commands beside them find a database
// connection (the test's pool has two) and answer. Released, the ones that waited are made, and
// the busy ones are made when asked again.
TEST_F(ThumbCommandsTest, RequestsWaitingForTheToolHoldNoConnectionAndThoseBeyondAreBusy) {
    open_in(bench_.state);
    constexpr int wall = 12;
    const fs::path held = fs::canonical(folder_.path()) / "held.sh";
    std::ofstream(held) << "#!/bin/sh\ncat >/dev/null\nsleep 300\nprintf 'made'\n";
    fs::permissions(held, fs::perms::owner_all);
    std::ofstream(pictures_ / "a.png") << "a picture";
    std::vector<std::string> ids;
    for (int i = 0; i < wall + 1; ++i) {
        const std::string key = fmt::format("wall{}", i);
        add_bare_work(key);
        ids.push_back(of_work("w.id", key));
    }
    as_writer("UPDATE art_works SET picture_path = 'a.png', has_picture = true");
    // The last work's thumbnail is there already.
    fs::create_directories(thumbs_);
    std::ofstream(thumbs_ / (ids.back() + ".jpg")) << "made before";

    const catalog::thumb::PictureSettings settings{.roots = {pictures_}, .thumbs = thumbs_};
    const auto shared = pool();
    const Tool tool{.program = held, .time_limit = std::chrono::minutes(5)};
    std::vector<common::Result<catalog::thumb::Made>> answers(wall, common::fail("not answered"));
    std::atomic<int> busy{0};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        while (!done) {
            if (release) {
                end_sleeps_of(held);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> requests;
    for (int i = 0; i < wall; ++i) {
        requests.emplace_back([&, i] {
            answers[i] = catalog::thumb::work_thumb(*shared, settings, ids[i], tool);
            if (answers[i] && answers[i]->busy) {
                ++busy;
            }
        });
    }
    const int expected_busy =
        wall - catalog::thumb::tools_at_once - catalog::thumb::requests_waiting;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (busy.load() < expected_busy && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(busy.load(), expected_busy);

    // While they are held: the commands answer, and a thumbnail already made is found.
    EXPECT_THAT(bench_.call("catalog_count", {{"filter", json::object()}, {"exact", true}}),
                support::Holds());
    EXPECT_THAT(bench_.call("catalog_page",
                            {{"filter", json::object()}, {"order", "title"}, {"limit", 20}}),
                support::Holds());
    auto found = catalog::thumb::work_thumb(*shared, settings, ids.back(), tool);
    EXPECT_THAT(found, support::Holds());
    EXPECT_EQ(found ? found->path : std::nullopt, (thumbs_ / (ids.back() + ".jpg")).string());

    release = true;
    for (auto& request : requests) {
        request.join();
    }
    for (int i = 0; i < wall; ++i) {
        SCOPED_TRACE(i);
        if (answers[i] && answers[i]->busy) {
            EXPECT_FALSE(answers[i]->path.has_value());
            answers[i] = catalog::thumb::work_thumb(*shared, settings, ids[i], tool);
        }
        EXPECT_THAT(answers[i], support::Holds());
        EXPECT_FALSE(answers[i] && answers[i]->busy);
        EXPECT_EQ(answers[i] ? answers[i]->path : std::nullopt,
                  (thumbs_ / (ids[i] + ".jpg")).string());
    }
    done = true;
    releaser.join();
}

// ---- One making for each picture, and what killed makers leave ----

// A flat picture of `side` pixels a side: a few kB on disk, decoded in full all the same.
void save_flat_picture(const fs::path& path, int side) {
    start_vips();
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, side, side, "bands", 3, nullptr), 0) << vips_error_buffer();
    const Image image(black);
    ASSERT_EQ(vips_pngsave(image.get(), path.c_str(), "compression", 9, nullptr), 0)
        << vips_error_buffer();
}

// Counts the temporary files made in a folder from now on: each run of the tool writes one.
class TemporaryFiles {
public:
    explicit TemporaryFiles(const fs::path& folder)
        : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(watch_) << std::strerror(errno);
        EXPECT_GE(::inotify_add_watch(watch_.get(), folder.c_str(), IN_CREATE), 0)
            << std::strerror(errno);
    }

    int made() {
        alignas(inotify_event) std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t got = ::read(watch_.get(), buffer.data(), buffer.size());
            if (got <= 0) {
                return made_;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                made_ += event->len > 0 && event->name[0] == '.' ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    common::UniqueFd watch_;
    int made_ = 0;
};

// A stand-in tool that reads its picture and then waits in `sleep` (see end_sleeps_of) until the
// test lets it go, and ends with `ending`.
fs::path held_tool(const fs::path& folder, std::string_view ending) {
    const fs::path held = fs::canonical(folder) / "held.sh";
    std::ofstream(held) << "#!/bin/sh\ncat >/dev/null\nsleep 300\n" << ending << "\n";
    fs::permissions(held, fs::perms::owner_all);
    return held;
}

// Ends the held tool's sleeps, over and over, from when `release` is set until it goes.
class Releaser {
public:
    explicit Releaser(fs::path held)
        : thread_([this, held = std::move(held)] {
            while (!done_) {
                if (release_) {
                    end_sleeps_of(held);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }) {}

    ~Releaser() {
        release_ = true;
        done_ = true;
        thread_.join();
    }

    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;

    void release() { release_ = true; }

private:
    std::atomic<bool> release_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

template <typename Check>
bool eventually(Check check) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!check()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

constexpr std::string_view work_id = "6f1c2a4e-9b7d-4c3e-8a5f-0d2b4e6a8c1f";

// Six requests at once for one large master (the same work on the wall, in a trial and in a review,
// or a page asking again): the real tool decodes it once, the requests that came while it ran take
// its thumbnail, and the picture's size is reported once, by the request that made it.
TEST_F(ThumbTest, RequestsAtOnceForOnePictureDecodeItOnce) {
    save_flat_picture(pictures_ / "master.png", 5000);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    fs::create_directories(thumbs_);
    TemporaryFiles temporaries(thumbs_);
    const std::string destination = (thumbs_ / (std::string(work_id) + ".jpg")).string();

    constexpr int asked = 6;
    std::vector<common::Result<catalog::thumb::Made>> answers(asked, common::fail("not answered"));
    std::vector<std::thread> requests;
    for (auto& answer : answers) {
        requests.emplace_back([&] {
            answer = catalog::thumb::make_thumb_measured(roots,
                                                         "master.png",
                                                         work_id,
                                                         thumbs_,
                                                         catalog::thumb::installed_tool(),
                                                         catalog::thumb::Waiting::bounded);
        });
    }
    for (auto& request : requests) {
        request.join();
    }
    int busy = 0;
    int measured = 0;
    for (auto& answer : answers) {
        ASSERT_THAT(answer, support::Holds());
        if (answer->busy) {
            ++busy;
            EXPECT_FALSE(answer->path.has_value());
            // Asked again, it is found.
            answer = catalog::thumb::make_thumb_measured(roots, "master.png", work_id, thumbs_);
            ASSERT_THAT(answer, support::Holds());
        }
        EXPECT_EQ(answer->path, destination);
        if (answer->size) {
            ++measured;
            EXPECT_EQ(*answer->size, (catalog::thumb::PictureSize{.width = 5000, .height = 5000}));
        }
    }
    EXPECT_EQ(temporaries.made(), 1);
    EXPECT_EQ(measured, 1);
    // One decodes; those beyond the waiting places are told it is busy.
    EXPECT_LE(busy, asked - 1 - catalog::thumb::requests_waiting);
    EXPECT_EQ(shape_of(destination).width, 512);
    EXPECT_EQ(names_in(thumbs_), std::vector<std::string>{std::string(work_id) + ".jpg"});
}

// While a thumbnail is being made, the requests for it wait for that making, within the bound of
// waiting requests, and take its outcome, a failure too; a picture file replaced meanwhile is a
// making of its own; and a failure is not kept: the next request makes the thumbnail.
TEST_F(ThumbTest, ARequestForAThumbnailBeingMadeTakesThatMakingsOutcomeAndNothingLater) {
    std::ofstream(pictures_ / "a.png") << "first";
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    const fs::path held = held_tool(folder_.path(), "exit 1");
    const Tool tool{.program = held, .time_limit = std::chrono::minutes(5)};
    std::atomic<int> most{0};
    std::atomic<bool> watched{false};
    std::thread watcher([&] {
        while (!watched) {
            most = std::max(most.load(), tools_running(held));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    constexpr int asked = 6;
    std::vector<common::Result<catalog::thumb::Made>> answers(asked, common::fail("not answered"));
    std::atomic<int> busy{0};
    std::optional<common::Result<catalog::thumb::Made>> replaced;
    {
        Releaser releaser(held);
        std::vector<std::thread> requests;
        for (auto& answer : answers) {
            requests.emplace_back([&] {
                answer = catalog::thumb::make_thumb_measured(
                    roots, "a.png", work_id, thumbs_, tool, catalog::thumb::Waiting::bounded);
                busy += answer && answer->busy ? 1 : 0;
            });
        }
        // One makes it, four wait for it, and the sixth is told it is busy.
        EXPECT_TRUE(eventually(
            [&] { return busy.load() == asked - 1 - catalog::thumb::requests_waiting; }));
        EXPECT_TRUE(eventually([&] { return tools_running(held) == 1; }));
        EXPECT_LE(most.load(), 1);

        // The picture replaced by another file: a request for it decodes that one.
        std::ofstream(pictures_ / "a.png.new") << "second";
        fs::rename(pictures_ / "a.png.new", pictures_ / "a.png");
        std::thread other([&] {
            replaced = catalog::thumb::make_thumb_measured(roots, "a.png", work_id, thumbs_, tool);
        });
        EXPECT_TRUE(eventually([&] { return tools_running(held) == 2; }));

        releaser.release();
        other.join();
        for (auto& request : requests) {
            request.join();
        }
    }
    watched = true;
    watcher.join();
    EXPECT_LE(most.load(), 2);
    for (const auto& answer : answers) {
        ASSERT_THAT(answer, support::Holds());
        EXPECT_FALSE(answer->path.has_value());
    }
    ASSERT_TRUE(replaced.has_value());
    ASSERT_THAT(*replaced, support::Holds());
    EXPECT_FALSE((*replaced)->path.has_value());
    EXPECT_TRUE(names_in(thumbs_).empty());

    save_picture(pictures_ / "a.png", 90, 60);
    auto made = make_thumb(roots, "a.png", std::string(work_id), thumbs_);
    ASSERT_THAT(made, support::Holds());
    EXPECT_EQ(*made, (thumbs_ / (std::string(work_id) + ".jpg")).string());
}

// The sweep of the thumbnail folder takes the temporary files that makers no longer alive left,
// empty or half written; a maker at work keeps its file and puts its thumbnail in place; and
// nothing but a regular file of exactly that name is opened or removed.
TEST_F(ThumbTest, TheSweepTakesOnlyWhatMakersNoLongerAliveLeft) {
    EXPECT_EQ(catalog::thumb::sweep_partials(thumbs_), 0);
    fs::create_directories(thumbs_);
    const std::string a = "0b5e8f2c-3d4a-4b6c-9e1f-2a3b4c5d6e7f";
    const std::string b = "1C6F9A3D-4E5B-4C7D-8F2A-3B4C5D6E7F80";
    const auto temporary = [](const std::string& work, const std::string& id) {
        return "." + work + "." + id + ".jpg";
    };
    std::ofstream(thumbs_ / temporary(a, b));
    std::ofstream(thumbs_ / temporary(b, a)) << "half a thumbnail";
    // Planted under such names, or under names that only look like them.
    const fs::path outside = folder_.path() / "outside.jpg";
    std::ofstream(outside) << "kept";
    fs::create_symlink(outside, thumbs_ / temporary(a, a));
    ASSERT_EQ(::mkfifo((thumbs_ / temporary(b, b)).c_str(), 0600), 0);
    fs::create_directory(thumbs_ / temporary(a, "2d7a0b4e-5f6c-4d8e-9a3b-4c5d6e7f8091"));
    const std::vector<std::string> others = {a + ".jpg",
                                             ".work." + b + ".jpg",
                                             temporary(a, b) + ".part",
                                             "." + a + ".jpg",
                                             temporary(a, "not-an-id")};
    for (const std::string& name : others) {
        std::ofstream(thumbs_ / name);
    }

    // A maker at work, holding the tool at its turn.
    save_picture(pictures_ / "a.jpg", 90, 60);
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(root_of(pictures_));
    const fs::path held = held_tool(folder_.path(), "printf made");
    std::optional<common::Result<std::optional<std::string>>> live;
    {
        Releaser releaser(held);
        std::thread maker([&] {
            live = make_thumb(roots,
                              "a.jpg",
                              work_id,
                              thumbs_,
                              Tool{.program = held, .time_limit = std::chrono::minutes(5)});
        });
        EXPECT_TRUE(eventually([&] { return tools_running(held) == 1; }));
        const std::vector<std::string> before = names_in(thumbs_);

        EXPECT_EQ(catalog::thumb::sweep_partials(thumbs_), 2);
        std::vector<std::string> left = before;
        std::erase(left, temporary(a, b));
        std::erase(left, temporary(b, a));
        EXPECT_EQ(names_in(thumbs_), left);
        EXPECT_EQ(left.size(), others.size() + 4);
        releaser.release();
        maker.join();
    }
    ASSERT_TRUE(live.has_value());
    ASSERT_THAT(*live, support::Holds());
    EXPECT_EQ(**live, (thumbs_ / (std::string(work_id) + ".jpg")).string());
    EXPECT_EQ(common::read_file(thumbs_ / (std::string(work_id) + ".jpg"), 64).value_or(""),
              "made");
    EXPECT_EQ(common::read_file(outside, 64).value_or(""), "kept");
    EXPECT_TRUE(fs::is_symlink(thumbs_ / temporary(a, a)));
    // Swept again once the maker is done: only the planted ones are left.
    EXPECT_EQ(catalog::thumb::sweep_partials(thumbs_), 0);
    EXPECT_EQ(names_in(thumbs_).size(), others.size() + 4);
}

} // namespace
