// Thumbnails of generated 4000 x 3000 JPEGs through the catalogue's make_thumb (the thumbnail tool
// run as a child, then renamed into place) against vipsthumbnail run directly on the same files
// with the same size and quality, in the same run. TC_BENCH_THUMBS sets the number of pictures
// (default 1000); they are hard links to ten distinct pictures, so the disk holds only ten.

#include "bench.hpp"
#include "catalog/thumb.hpp"
#include "common/child.hpp"
#include "common/temp_dir.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Unset, zero, negative or non-numeric values give 1000.
int picture_count() {
    const char* value = std::getenv("TC_BENCH_THUMBS");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 1000;
}

// A 4000 x 3000 picture with some structure (a gradient times a pattern), seeded by `seed`.
bool save_picture(const fs::path& path, int seed) {
    VipsImage* made = nullptr;
    // vips_xyz makes a two-band image whose pixels hold their own x and y coordinates.
    if (vips_xyz(&made, 4000, 3000, nullptr) != 0) {
        return false;
    }
    VipsImage* banded = nullptr;
    // Adds a constant third band that sets the ten pictures apart: 40 for seed 0, 57 for seed 1,
    // up to 193 for seed 9, still within a byte. The new image holds its own reference to its
    // input, so `made` can be released whether or not the join worked.
    const int joined = vips_bandjoin_const1(made, &banded, 40.0 + seed * 17, nullptr);
    g_object_unref(made);
    if (joined != 0) {
        return false;
    }
    VipsImage* cast = nullptr;
    // Brings the bands down to the 8 bits a JPEG stores; values above 255 are clipped, not
    // wrapped.
    const int cast_ok = vips_cast_uchar(banded, &cast, nullptr);
    g_object_unref(banded);
    if (cast_ok != 0) {
        return false;
    }
    // Marks the three bands as colour before the image is saved.
    cast->Type = VIPS_INTERPRETATION_sRGB;
    // libvips works lazily, so the pixels are computed during this write, and the .jpg suffix of
    // the path picks the JPEG saver.
    const int saved = vips_image_write_to_file(cast, path.c_str(), "Q", 90, nullptr);
    g_object_unref(cast);
    return saved == 0;
}

} // namespace

int main(int, char** argv) {
    if (vips_init(argv[0]) != 0) {
        fmt::print(stderr, "starting the image library: {}\n", vips_error_buffer());
        return 1;
    }
    const int count = picture_count();
    auto folder = common::TempDir::create("tc-bench-thumbs", std::filesystem::path("/var/tmp"));
    if (!folder) {
        fmt::print(stderr, "{}\n", folder.failure_text());
        return 1;
    }
    const fs::path pictures = folder->path() / "pictures";
    fs::create_directories(pictures);
    for (int seed = 0; seed < 10; ++seed) {
        if (!save_picture(pictures / fmt::format("source-{}.jpg", seed), seed)) {
            fmt::print(stderr, "making a picture: {}\n", vips_error_buffer());
            return 1;
        }
    }
    std::vector<std::string> names;
    // The names carry no extension because they serve both as the thumbnail's name and, with .jpg
    // added, as the source file. Picture 13 becomes p00013.jpg, a link to source-3.jpg. Hard links
    // need one file system, which holds as both names are in the same folder.
    for (int i = 0; i < count; ++i) {
        names.push_back(fmt::format("p{:05}", i));
        fs::create_hard_link(pictures / fmt::format("source-{}.jpg", i % 10),
                             pictures / (names.back() + ".jpg"));
    }
    auto root = rings::ring0::Originals::open(pictures);
    if (!root) {
        fmt::print(stderr, "opening the pictures folder\n");
        return 1;
    }
    // make_thumb takes a list of roots, so the single opened folder is moved into one; `root` must
    // not be used after this.
    std::vector<rings::ring0::Originals> roots;
    roots.push_back(std::move(*root));

    int round = 0;
    // The counter is shared by both sides, giving ours-0 and then direct-1, so no round starts in
    // a folder that already holds thumbnails.
    const auto fresh_folder = [&](std::string_view side) {
        const fs::path out = folder->path() / fmt::format("{}-{}", side, round++);
        fs::create_directories(out);
        return out;
    };

    // One round covers the whole set, one picture after another, so the time is for `count`
    // thumbnails together. The first failure ends the round.
    const double ours = bench::median_ms(1, [&] {
        const fs::path thumbs = fresh_folder("ours");
        for (const std::string& name : names) {
            auto made = catalog::thumb::make_thumb(roots, name + ".jpg", name, thumbs);
            // Two outcomes stop the round: a failure, printed with its text, and a success that
            // holds no thumbnail, printed as "none".
            if (!made || !made->has_value()) {
                fmt::print(
                    stderr, "make_thumb {}: {}\n", name, made ? "none" : made.failure_text());
                return false;
            }
        }
        return true;
    });
    // Same pictures, also one at a time. The ">" in the size only allows shrinking, so 4000 x 3000
    // becomes 512 x 384, and the brackets after the output name carry the saver's options.
    const double direct = bench::median_ms(1, [&] {
        const fs::path thumbs = fresh_folder("direct");
        for (const std::string& name : names) {
            auto done = common::run(
                common::SpawnOptions{
                    .program = "/usr/bin/vipsthumbnail",
                    .arguments = {(pictures / (name + ".jpg")).string(),
                                  "--size",
                                  "512x512>",
                                  "-o",
                                  (thumbs / (name + ".jpg")).string() + "[Q=85,strip]"},
                    .environment = {}},
                {},
                std::chrono::seconds(30));
            // Catches both a run that gave no result and a tool that ended with a failing exit.
            if (!done || !done->exit.success()) {
                fmt::print(stderr, "vipsthumbnail {}: failed\n", name);
                return false;
            }
        }
        return true;
    });
    // A negative time marks a side that failed, so nothing is compared unless both went through
    // the whole set.
    if (ours < 0 || direct < 0) {
        return 1;
    }
    bench::report(fmt::format("thumbnails of {} 4000x3000 JPEGs", count),
                  ours,
                  "vipsthumbnail directly",
                  direct);
    return 0;
}
