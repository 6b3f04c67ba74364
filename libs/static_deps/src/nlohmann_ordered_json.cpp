// The one copy of what <zarn/nlohmann_json.hpp> declares extern for nlohmann::ordered_json.
#include <zarn/nlohmann_json.hpp>

// The to_chars<double> this serializer calls comes from the nlohmann::json unit, so the two
// objects have to be linked together.
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, zarn::json_inputs::Chars>;
// There is no Stream variant after this one, matching the header: code that parses an ordered_json
// from a std::istream instantiates that lexer and parser in its own unit.
template class nlohmann::detail::lexer<nlohmann::ordered_json, zarn::json_inputs::String>;
template class nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::Chars>;
template class nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::String>;
// Two inputs times two handlers give four member instantiations, needed because the class
// instantiations above do not cover member templates.
template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>*);
template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>*);
template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>*);
template bool nlohmann::detail::parser<nlohmann::ordered_json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>*);
