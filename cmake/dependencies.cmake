# Third-party libraries, all from Debian packages (see setup/packages/).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PostgreSQL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(date REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The HTTPS fetcher of runners and the update check: libcurl with OpenSSL.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(Boost 1.74 REQUIRED)
# Source readers (import): libzip's CMake package is broken on Debian 12, so pkg-config.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# The page's assets: brotli-compressed at build time, decompressed when served.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# The desktop window: GTK 3 and WebKitGTK 4.1 (with libsoup 3 for response headers and GIO's Unix
# streams for pictures). Only src/shell uses them.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 gio-unix-2.0 libsoup-3.0)
# Thumbnails: libvips, linked only into the thumbnail tool the program runs as a child.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
