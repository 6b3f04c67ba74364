#pragma once
// nlohmann/json with its parser and serializer compiled once, in zarn_json: include this, never
// <nlohmann/json.hpp> itself. Each unit that parses or dumps would otherwise instantiate and optimise the lexer,
// the parser and the serializer again (several seconds a unit). The list names the document types and the
// inputs the tree parses from (std::string, a character pointer or std::string_view, std::istream); another
// input still works, it is only compiled where it is used.
#include <nlohmann/json.hpp>

#include <istream>
#include <string>

namespace zarn::json_inputs {
using Chars = nlohmann::detail::iterator_input_adapter<const char*>;
using String = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using Stream = nlohmann::detail::input_stream_adapter;
}  // namespace zarn::json_inputs

extern template char* nlohmann::detail::to_chars<double>(char*, const char*, double);

extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json, zarn::json_inputs::Chars>;
extern template class nlohmann::detail::lexer<nlohmann::json, zarn::json_inputs::String>;
extern template class nlohmann::detail::lexer<nlohmann::json, zarn::json_inputs::Stream>;
extern template class nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Chars>;
extern template class nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::String>;
extern template class nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Stream>;
extern template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
extern template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
extern template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
extern template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
extern template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Stream>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
extern template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Stream>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);

extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, zarn::json_inputs::Chars>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, zarn::json_inputs::String>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::Chars>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::String>;
extern template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>*);
extern template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>*);
extern template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>*);
extern template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>*);
