/*
 * Checks the table of compressed page assets and the window settings that go with it. The asset
 * tests take entries from the table or look them up by key, then decompress them and compare size,
 * type or content with fixed expectations. The other tests feed in damaged bytes and compare the
 * window description and the content security policy with literal values. The tests share no
 * state, so they can run in any order.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(AppContext, CarriesTheElevenPageAssetsAndAnswersNothingElse) {
    const auto table = assets::assets();
    ASSERT_EQ(table.size(), 11U);
    std::vector<std::string> shapes;
    for (const auto& asset : table) {
        SCOPED_TRACE(std::string(asset.key));
        std::string shape(asset.key);
        // Hashed names change with their content, so the hash is cut out before comparing. In
        // "/assets/index-abcdefgh.js" the dot is at 22, the dash at 13, and the eight characters
        // from 14 become "#", giving "/assets/index-#.js".
        if (shape.starts_with("/assets/")) {
            // The eight characters of the content hash before the extension.
            const auto dot = shape.rfind('.');
            // The positions are unsigned: with a dot before index 9, dot - 9 would wrap around to
            // a huge number.
            ASSERT_GE(dot, 9U);
            ASSERT_EQ(shape[dot - 9], '-');
            shape.replace(dot - 8, 8, "#");
        }
        shapes.push_back(shape);
        const auto found = assets::find_asset(asset.key);
        ASSERT_TRUE(found.has_value());
        auto bytes = assets::decompress(*found);
        ASSERT_TRUE(bytes.has_value()) << bytes.failure_text();
        // The size in the table is the length after decompression, not that of the compressed
        // bytes.
        EXPECT_EQ(bytes->size(), asset.size);
    }
    // The table is ordered by the keys, hashes included, so the shapes are compared as a set.
    std::sort(shapes.begin(), shapes.end());
    // The expected list must stand in byte order, where capitals come before small letters:
    // "/assets/PlusJakartaSans" before "/assets/index". A new asset needs its place here and a new
    // count above.
    EXPECT_EQ(shapes,
              (std::vector<std::string>{"/assets/Inter-Medium-#.ttf",
                                        "/assets/Inter-Regular-#.ttf",
                                        "/assets/Inter-SemiBold-#.ttf",
                                        "/assets/JetBrainsMono-Variable-#.ttf",
                                        "/assets/PlusJakartaSans-Bold-#.ttf",
                                        "/assets/PlusJakartaSans-ExtraBold-#.ttf",
                                        "/assets/PlusJakartaSans-SemiBold-#.ttf",
                                        "/assets/index-#.css",
                                        "/assets/index-#.js",
                                        "/index.html",
                                        "/trezzolane-icon.png"}));
    // Lookup is by the exact key: no default document for "/", no added or dropped slash, no
    // folding of case and no resolving of "..".
    for (const char* key : {"/",
                            "index.html",
                            "/assets/",
                            "/index.html/",
                            "/INDEX.HTML",
                            "/assets/../index.html",
                            "/icons/32x32.png",
                            ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(assets::find_asset(key).has_value());
    }
}

TEST(AppContext, ServesEachAssetWithTheContentTypeOfItsExtension) {
    for (const auto& asset : assets::assets()) {
        const std::string key(asset.key);
        // The extension keeps its dot. A key without a dot would make substr throw.
        const std::string extension = key.substr(key.rfind('.'));
        // Whatever is none of the four named extensions is expected to be a PNG, so a new kind of
        // asset needs its own branch here.
        const std::string expected = extension == ".html"  ? "text/html; charset=utf-8"
                                     : extension == ".js"  ? "text/javascript; charset=utf-8"
                                     : extension == ".css" ? "text/css; charset=utf-8"
                                     : extension == ".ttf" ? "font/ttf"
                                                           : "image/png";
        EXPECT_EQ(asset.content_type, expected) << key;
    }
}

TEST(AppContext, TheDocumentNamesItsScriptStyleSheetAndIconByKey) {
    auto document = assets::decompress(*assets::find_asset("/index.html"));
    ASSERT_TRUE(document.has_value());
    for (const auto& asset : assets::assets()) {
        const std::string key(asset.key);
        if (key.ends_with(".js") || key.ends_with(".css") || key == "/trezzolane-icon.png") {
            // The key is searched with its hash and both quotes, so a document built with another
            // hash than the table's fails, and so does a longer path that merely contains the key.
            EXPECT_NE(document->find("\"" + key + "\""), std::string::npos) << key;
        }
    }
    EXPECT_NE(document->find("<title>Trezzolane Collection</title>"), std::string::npos);
    EXPECT_NE(document->find("<div id=\"root\"></div>"), std::string::npos);

    const auto icon = assets::decompress(*assets::find_asset("/trezzolane-icon.png"));
    ASSERT_TRUE(icon.has_value());
    // A PNG whose header says 64 x 64, 8 bits per channel, RGBA.
    ASSERT_GT(icon->size(), 26U);
    // Byte 0 of a PNG is not a letter, so the name starts at 1.
    EXPECT_EQ(icon->substr(1, 3), "PNG");
    // Width and height are four bytes each, highest byte first, so 0x40 in the last byte is 64.
    // The length 8 is given because the literal starts with a zero byte, where a plain C string
    // would end.
    EXPECT_EQ(icon->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));
    EXPECT_EQ((*icon)[24], 8);
    EXPECT_EQ((*icon)[25], 6);
}

TEST(AppContext, RefusesDamagedContent) {
    const auto real = *assets::find_asset("/index.html");
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
    // Only the compressed bytes differ from the real entry, so the refusal can come from nothing
    // else, and its message must still name the key.
    const assets::Asset damaged{.key = real.key,
                                .content_type = real.content_type,
                                .compressed = garbage,
                                .size = real.size};
    auto bytes = assets::decompress(damaged);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.failure_text(), "decompressing /index.html: the stored content is damaged");
}

TEST(AppContext, DescribesTheWindowAndItsPolicy) {
    EXPECT_EQ(assets::main_window(),
              (assets::WindowSettings{.label = "main",
                                      .title = "Trezzolane Collection",
                                      .content = "index.html",
                                      .width = 1360,
                                      .height = 860,
                                      .min_width = 900,
                                      .min_height = 600}));
    // Four bytes per pixel for 32 x 32 pixels, 4096 bytes in all.
    EXPECT_EQ(assets::window_icon_rgba().size(), 32U * 32U * 4U);
    // With the same value for both arguments a swap of the two would not show. The call below
    // passes two different ones and must give exactly the stored policy.
    EXPECT_EQ(assets::content_security_policy_with("'self'", "'self'"),
              "default-src 'self' 'self'; connect-src 'self'; img-src 'self' 'self' blob: data:; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; base-uri 'self'; "
              "form-action 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(assets::content_security_policy_with("ipc: http://ipc.localhost",
                                                   "asset: http://asset.localhost"),
              assets::content_security_policy);
}

} // namespace
