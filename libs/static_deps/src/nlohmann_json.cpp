// The one copy of what <zarn/nlohmann_json.hpp> declares extern for nlohmann::json (ordered_json has a file of
// its own: together they take too long for one unit).
#include <zarn/nlohmann_json.hpp>

// The number formatter does not depend on the document type, so this single definition also serves
// the ordered_json serializer, which calls it to write finite doubles. The ordered_json unit must
// not define it again.
template char* nlohmann::detail::to_chars<double>(char*, const char*, double);

// Each definition here has to pair with an extern declaration in the header. The extern stops
// including units from instantiating the template themselves, so dropping its partner here leaves
// them with unresolved symbols at link time.
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::lexer<nlohmann::json, zarn::json_inputs::Chars>;
template class nlohmann::detail::lexer<nlohmann::json, zarn::json_inputs::String>;
template class nlohmann::detail::lexer<nlohmann::json, zarn::json_inputs::Stream>;
template class nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Chars>;
template class nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::String>;
template class nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Stream>;
// sax_parse_internal is itself a template inside parser, and instantiating the class does not
// instantiate its member templates. Each event handler is therefore named separately for each
// input.
template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
// The callback handler is the one parse() uses when the caller passes a filter callback.
template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Chars>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::String>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Stream>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
template bool nlohmann::detail::parser<nlohmann::json, zarn::json_inputs::Stream>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
