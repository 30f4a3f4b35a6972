#pragma once

// expat set up for documents from outside: no external entity or DTD is ever loaded, and the caller
// refuses a document type declaration that carries declarations of its own (see doctype_has_subset).

#include <expat.h>

#include <memory>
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

} // namespace import::detail
