#include "import/expat_internal.hpp"

#include <fmt/format.h>

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace import::detail {
namespace {

const iconv_t no_converter = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
constexpr std::size_t no_conversion = static_cast<std::size_t>(-1);

class Converter {
public:
    explicit Converter(const char* from)
        : handle_(iconv_open("UTF-32LE", from)) {}

    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    ~Converter() {
        if (handle_ != no_converter) {
            iconv_close(handle_);
        }
    }

    [[nodiscard]] bool opened() const { return handle_ != no_converter; }

    // The code point byte `byte` stands for on its own, -1 when it stands for no character, or none
    // when it cannot be read on its own: it begins a longer sequence, shifts a state, or gives more
    // than one character.
    std::optional<int> character_of(unsigned char byte) {
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(byte);
        char* in_at = &in;
        std::size_t in_left = 1;
        std::array<char, 16> out{};
        char* out_at = out.data();
        std::size_t out_left = out.size();
        if (iconv(handle_, &in_at, &in_left, &out_at, &out_left) == no_conversion) {
            if (errno == EILSEQ) {
                return -1;
            }
            return std::nullopt;
        }
        // Some converters hold a character back until they know nothing combines with it.
        if (iconv(handle_, nullptr, nullptr, &out_at, &out_left) == no_conversion) {
            return std::nullopt;
        }
        if (out.size() - out_left != 4) {
            return std::nullopt;
        }
        std::uint32_t code = 0;
        for (int i = 3; i >= 0; --i) {
            code = (code << 8U) | static_cast<unsigned char>(out[static_cast<std::size_t>(i)]);
        }
        return static_cast<int>(code);
    }

private:
    iconv_t handle_;
};

// The ASCII characters expat needs to find as themselves to read markup at all.
bool markup_character(int c) {
    return c == '\t' || c == '\n' || c == '\r' ||
           (c >= 0x20 && c < 0x7F && std::strchr("$@\\^`{}~", c) == nullptr);
}

int XMLCALL single_byte_encoding(void* data, const XML_Char* name, XML_Encoding* info) {
    auto* refusal = static_cast<std::string*>(data);
    const std::string_view encoding = name;
    const auto refuse = [&](std::string_view why) {
        *refusal =
            fmt::format("the export's encoding \"{}\" {}; save it again as UTF-8", encoding, why);
        return XML_STATUS_ERROR;
    };
    Converter converter(name);
    if (encoding.find('/') != std::string_view::npos || !converter.opened()) {
        return refuse("is unknown");
    }
    constexpr std::string_view not_single =
        "is not read (only UTF-8 and encodings of one byte a character are)";
    for (int byte = 0; byte < 256; ++byte) {
        const std::optional<int> character =
            converter.character_of(static_cast<unsigned char>(byte));
        if (!character || *character > 0xFFFF) {
            return refuse(not_single);
        }
        if (byte < 0x80 && *character != byte &&
            (markup_character(byte) ||
             (*character >= 0 && *character < 0x80 && markup_character(*character)))) {
            return refuse(not_single);
        }
        info->map[byte] = *character;
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

} // namespace

void decode_single_byte_encodings(XML_Parser parser, std::string* refusal) {
    XML_SetUnknownEncodingHandler(parser, single_byte_encoding, refusal);
}

} // namespace import::detail
