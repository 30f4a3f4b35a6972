#pragma once

// expat set up for documents from outside: no external entity or DTD is ever loaded, and the caller
// refuses a document type declaration that carries declarations of its own (see
// doctype_has_subset).

#include <expat.h>

#include <memory>
#include <string>
#include <type_traits>

namespace import::detail {

struct ExpatFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

using ExpatParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ExpatFree>;

// A parser whose `user_data` is handed to every handler; null when expat cannot allocate one.
[[nodiscard]] inline ExpatParser make_parser(void* user_data) {
    ExpatParser parser(XML_ParserCreate(nullptr));
    if (parser) {
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetUserData(parser.get(), user_data);
    }
    return parser;
}

// Lets the parser read documents declared in a single-byte encoding it does not know itself
// (windows-1252, ISO-8859-15, KOI8-R, ...), decoded through iconv. An encoding iconv does not know,
// or one that needs more than one byte for a character, fails the parse with
// XML_ERROR_UNKNOWN_ENCODING and leaves the sentence saying why in `*refusal`, which must outlive
// the parser.
void decode_single_byte_encodings(XML_Parser parser, std::string* refusal);

} // namespace import::detail
