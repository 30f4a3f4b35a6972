// trezzolane-thumb < SOURCE > DESTINATION
//
// Makes the catalogue's thumbnail of one picture: a JPEG whose longer side is at most 512 pixels
// (smaller pictures are not enlarged), turned upright by its orientation tag, in 8-bit sRGB (or
// grey) with any transparency laid on white, without the picture's metadata. The picture is read
// from standard input and the thumbnail written to standard output, so no file name ever reaches
// the image library (which would read loading options out of one). The program runs it as a
// confined child, so a decoder that fails on a hostile file ends only this process. Exits 0 when
// the file was written, printing the picture's upright width and height ("W H") on standard error,
// 1 when the picture could not be read or written or claims more than a thousand megapixels (one
// line on standard error), 2 on wrong usage.

#include <vips/vips.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

constexpr int side = 512;
// The most pixels a picture may claim: a thousand megapixels.
constexpr std::uint64_t most_pixels = 1'000'000'000;

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};

using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;
using Target = std::unique_ptr<VipsTarget, Unref>;

int failed(const char* step) {
    std::fprintf(stderr, "trezzolane-thumb: %s: %s\n", step, vips_error_buffer());
    return 1;
}

// A bound on what one picture may take, so a file that claims enormous dimensions cannot exhaust
// the machine. An address-sanitized build reserves far more address space than it uses and is left
// unbounded.
void limit_memory() {
#if !defined(__SANITIZE_ADDRESS__)
    constexpr rlim_t bytes = rlim_t{4} << 30;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The image library and GLib keep some allocations for the life of the process by design; in an
// address-sanitized build only real memory faults should end the tool.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: trezzolane-thumb < SOURCE > DESTINATION\n");
        return 2;
    }
    limit_memory();
    if (vips_init(argv[0]) != 0) {
        return failed("starting the image library");
    }
    // Only the loaders fit for files from outside.
    vips_block_untrusted_set(TRUE);

    const Source source(vips_source_new_from_descriptor(STDIN_FILENO));
    if (!source) {
        return failed("reading the picture");
    }
    // The picture's own size, from its header; the thumbnail below tells whether turning it upright
    // swaps the sides.
    VipsImage* header = vips_image_new_from_source(source.get(), "", nullptr);
    if (header == nullptr) {
        return failed("reading the picture");
    }
    int width = vips_image_get_width(header);
    int height = vips_image_get_height(header);
    g_object_unref(header);
    // A few bytes can claim any size: a picture larger than the largest real masters (museum scans
    // reach a few hundred megapixels) is refused on its header's word, before any decoding. The
    // time and memory limits stay for whatever a smaller claim still costs.
    if (std::uint64_t{static_cast<unsigned>(width)} * static_cast<unsigned>(height) > most_pixels) {
        std::fprintf(stderr,
                     "trezzolane-thumb: the picture claims %d x %d pixels, more than the %llu "
                     "megapixels of the largest real masters, so no thumbnail is made\n",
                     width,
                     height,
                     static_cast<unsigned long long>(most_pixels / 1'000'000));
        return 1;
    }

    VipsImage* made = nullptr;
    if (vips_thumbnail_source(
            source.get(), &made, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
        return failed("reading the picture");
    }
    Image image(made);

    if (vips_colourspace_issupported(image.get()) != 0) {
        const VipsInterpretation target = vips_image_get_bands(image.get()) <= 2
                                              ? VIPS_INTERPRETATION_B_W
                                              : VIPS_INTERPRETATION_sRGB;
        if (vips_colourspace(image.get(), &made, target, nullptr) != 0) {
            return failed("converting the colours");
        }
        image.reset(made);
    }
    if (vips_image_hasalpha(image.get()) != 0) {
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        const int flattened = vips_flatten(image.get(), &made, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (flattened != 0) {
            return failed("laying the picture on white");
        }
        image.reset(made);
    }
    if (vips_cast_uchar(image.get(), &made, nullptr) != 0) {
        return failed("converting the colours");
    }
    image.reset(made);
    const Target target(vips_target_new_to_descriptor(STDOUT_FILENO));
    if (!target ||
        vips_jpegsave_target(image.get(), target.get(), "Q", 85, "strip", TRUE, nullptr) != 0) {
        return failed("writing the thumbnail");
    }
    const int thumb_width = vips_image_get_width(image.get());
    const int thumb_height = vips_image_get_height(image.get());
    if (width != height && (thumb_width > thumb_height) != (width > height) &&
        thumb_width != thumb_height) {
        std::swap(width, height);
    }
    image.reset();
    vips_shutdown();
    // The thumbnail took standard output; the size goes, alone, to standard error.
    std::fprintf(stderr, "%d %d\n", width, height);
    return 0;
}
