#pragma once

// <nlohmann/json.hpp> as the program's code sees it: tc_common puts this folder in front of the
// system headers of every target that links it, so each file that includes the JSON library also
// reads that the library's classes for nlohmann::json and nlohmann::ordered_json are compiled once,
// in tc_common (json_instances.cpp), and only used elsewhere. Without it every file made and
// compiled its own copy of the value type, its iterators, the serializer and the parser, a fifth of
// the compile time of a file that uses JSON. The library's member templates (constructors from
// other types, get<T>, value) are still made where they are used. A file built without this folder
// (the fuzz targets) reads the library alone and makes its own copies, as before.

#include_next <nlohmann/json.hpp>

#include <string>

// Applies `prefix` (`template` or `extern template`) to the shared classes of one value type: the
// const iterator (the mutable one converts from the const one only one way and cannot be made
// whole), the serializer, and the SAX readers, lexer and parser for the two inputs json::parse is
// given here, a run of characters and a std::string.
#define TC_JSON_INSTANCES_OF(prefix, json_type)                                                    \
    prefix class nlohmann::detail::iter_impl<const json_type>;                                     \
    prefix class nlohmann::detail::serializer<json_type>;                                          \
    prefix class nlohmann::detail::json_sax_dom_parser<json_type>;                                 \
    prefix class nlohmann::detail::json_sax_dom_callback_parser<json_type>;                        \
    prefix class nlohmann::detail::lexer<json_type,                                                \
                                         nlohmann::detail::iterator_input_adapter<const char*>>;   \
    prefix class nlohmann::detail::                                                                \
        lexer<json_type, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;   \
    prefix class nlohmann::detail::parser<json_type,                                               \
                                          nlohmann::detail::iterator_input_adapter<const char*>>;  \
    prefix class nlohmann::detail::                                                                \
        parser<json_type, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
TC_JSON_INSTANCES_OF(extern template, nlohmann::json)
TC_JSON_INSTANCES_OF(extern template, nlohmann::ordered_json)
