// Build tool: turns the page's build output into the compiled-in asset table. Each file becomes one
// entry keyed by its path below the output folder, its content brotli-compressed; the window icon's
// raw pixels are carried beside them. The page must consist of exactly the expected assets, so a
// change in the page build that adds, drops or renames one fails the build here.
//
// usage: tc-generate-asset-table <page folder> <window icon .rgba> <output .cpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string key;
    std::string content_type;
    std::vector<unsigned char> compressed;
    std::size_t size = 0;
};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "generate-asset-table: cannot read " << path << "\n";
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::string& bytes) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
    std::size_t out_size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY,
                              BROTLI_DEFAULT_WINDOW,
                              BROTLI_MODE_GENERIC,
                              bytes.size(),
                              reinterpret_cast<const uint8_t*>(bytes.data()),
                              &out_size,
                              out.data()) == BROTLI_FALSE) {
        std::cerr << "generate-asset-table: brotli could not compress\n";
        std::exit(1);
    }
    out.resize(out_size);
    return out;
}

std::string content_type_of(const std::string& key) {
    const std::string extension = fs::path(key).extension().string();
    if (extension == ".html")
        return "text/html; charset=utf-8";
    if (extension == ".js")
        return "text/javascript; charset=utf-8";
    if (extension == ".css")
        return "text/css; charset=utf-8";
    if (extension == ".ttf")
        return "font/ttf";
    if (extension == ".png")
        return "image/png";
    std::cerr << "generate-asset-table: no content type for " << key << "\n";
    std::exit(1);
}

// The eleven assets of the page: a name, and for built assets an eight-character content hash made
// of letters, digits, "_" and "-" before the extension.
struct Expected {
    std::string_view stem;
    std::string_view extension;
    bool hashed = true;
};

const std::vector<Expected> expected_assets = {
    {"/index", ".html", false},
    {"/trezzolane-icon", ".png", false},
    {"/assets/index-", ".js"},
    {"/assets/index-", ".css"},
    {"/assets/Inter-Regular-", ".ttf"},
    {"/assets/Inter-Medium-", ".ttf"},
    {"/assets/Inter-SemiBold-", ".ttf"},
    {"/assets/PlusJakartaSans-SemiBold-", ".ttf"},
    {"/assets/PlusJakartaSans-Bold-", ".ttf"},
    {"/assets/PlusJakartaSans-ExtraBold-", ".ttf"},
    {"/assets/JetBrainsMono-Variable-", ".ttf"},
};

bool hash_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool matches(std::string_view key, const Expected& expected) {
    const std::size_t hash_size = expected.hashed ? 8 : 0;
    if (key.size() != expected.stem.size() + hash_size + expected.extension.size() ||
        !key.starts_with(expected.stem) || !key.ends_with(expected.extension)) {
        return false;
    }
    const std::string_view hash = key.substr(expected.stem.size(), hash_size);
    return std::all_of(hash.begin(), hash.end(), hash_character);
}

void check_shape(const std::vector<Entry>& entries) {
    bool good = entries.size() == expected_assets.size();
    for (const auto& expected : expected_assets) {
        const auto count = std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return matches(entry.key, expected);
        });
        if (count != 1) {
            std::cerr << "generate-asset-table: expected exactly one asset named " << expected.stem
                      << (expected.hashed ? "<hash>" : "") << expected.extension << "\n";
            good = false;
        }
    }
    if (!good) {
        for (const auto& entry : entries)
            std::cerr << "  found " << entry.key << "\n";
        std::exit(1);
    }
}

void write_bytes(std::ostream& out,
                 const std::string& name,
                 const unsigned char* data,
                 std::size_t size) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 24 == 0)
            out << "\n    ";
        out << static_cast<unsigned>(data[i]) << ',';
    }
    out << "\n};\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr
            << "usage: tc-generate-asset-table <page folder> <window icon .rgba> <output .cpp>\n";
        return 1;
    }
    const fs::path page = argv[1];
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(page)) {
        if (!item.is_regular_file())
            continue;
        const std::string key = "/" + fs::relative(item.path(), page).generic_string();
        const std::string bytes = read_whole(item.path());
        entries.push_back(Entry{.key = key,
                                .content_type = content_type_of(key),
                                .compressed = compress(bytes),
                                .size = bytes.size()});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key < b.key;
    });
    check_shape(entries);

    const std::string icon = read_whole(argv[2]);
    if (icon.size() != 32 * 32 * 4) {
        std::cerr
            << "generate-asset-table: the window icon must be 32 x 32 RGBA pixels (4096 bytes)\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated from the page's build output by tc-generate-asset-table. Do not edit.\n"
        << "#include \"assets/asset_table_internal.hpp\"\n\n#include <array>\n\n"
        << "namespace assets::detail {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        write_bytes(out,
                    "asset_" + std::to_string(i),
                    entries[i].compressed.data(),
                    entries[i].compressed.size());
    }
    write_bytes(
        out, "window_icon", reinterpret_cast<const unsigned char*>(icon.data()), icon.size());
    out << "\nconst std::array<Asset, " << entries.size() << "> table{{\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    Asset{\"" << entries[i].key << "\", \"" << entries[i].content_type
            << "\", {asset_" << i << ", sizeof asset_" << i << "}, " << entries[i].size << "},\n";
    }
    out << "}};\n\n} // namespace\n\n"
        << "std::span<const Asset> compiled_assets() { return table; }\n"
        << "std::span<const unsigned char> compiled_window_icon() { return window_icon; }\n\n"
        << "} // namespace assets::detail\n";

    const fs::path target = argv[3];
    fs::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << out.str();
    return file ? 0 : 1;
}
