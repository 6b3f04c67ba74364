#include "log/redaction_rules.hpp"

#include <algorithm>
#include <cctype>

namespace zarn::doctor::detail {
namespace {

// A key, an optional closing quote (the key of a JSON object), then the separator and an optional opening quote.
#define KEY_VALUE(keys) "(?i)((?:" keys R"()['"]?\s*[:=]\s*['"]?)([^\s,'"\]})>]+))"

std::vector<Rule> secret_rules() {
  return {
      {R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", Replacement::Placeholder, "<jwt>"},
      {R"((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})", Replacement::KeepPrefix, "<bearer-token>"},
      {KEY_VALUE(R"(\blicense\b|\blicense[_-]?key\b)"), Replacement::KeepPrefix, "<license>"},
      // A key ending in password, token or secret (db_password, auth_token, x-token, app_secret) is one too.
      {KEY_VALUE(R"(\b[\w-]*password\b|\b[\w-]*passwd\b)"), Replacement::KeepPrefix, "<password>"},
      {KEY_VALUE(R"(\bapi[_-]?key\b)"), Replacement::KeepPrefix, "<api-key>"},
      {KEY_VALUE(R"(\b[\w-]*token\b)"), Replacement::KeepPrefix, "<token>"},
      {R"(\bAKIA[0-9A-Z]{16}\b)", Replacement::Placeholder, "<aws-key>"},
      // Forms the rules above miss: key blocks (to their end line, else to the end of the text held), the
      // password of a URL, HTTP credentials, and secrets under their common keys.
      {R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----|[\s\S]*))",
       Replacement::Placeholder, "<private-key>"},
      {R"((\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/@]+:)[^\s/@]+(?=@))", Replacement::KeepPrefix, "<password>"},
      {R"((?i)(\bauthorization['"]?\s*[:=]\s*['"]?(?:basic|token)\s+)[^\s,'"\]})>]+)", Replacement::KeepPrefix,
       "<credentials>"},
      {R"((?i)(\bauthorization['"]?\s*[:=]\s*['"]?digest\s+)[^\r\n]+)", Replacement::KeepPrefix, "<credentials>"},
      {KEY_VALUE(R"(\b[\w-]*secret\b|\bsecret[_-]?key\b|\bprivate[_-]?key\b)"), Replacement::KeepPrefix, "<secret>"},
  };
}

std::vector<Rule> identifier_rules() {
  return {
      // E-mail addresses name people, wherever they stand.
      {R"(()(?<![\w.%+-])([\w.%+-]+@[\w-]+(?:\.[\w-]+)*\.[A-Za-z]{2,})(?![\w-]))", Replacement::Hashed, "email"},
      {KEY_VALUE(R"(\buser\b|\busername\b)"), Replacement::Hashed, "user"},
      {R"((?i)(/home/|/Users/|\\Users\\|/Users\\|:\\Users\\|:/Users/)([^/\\\s"'()\[\]{}<>,]+))", Replacement::Hashed,
       "user"},
      {KEY_VALUE(R"(\bhostname|\bhost)"), Replacement::Hashed, "host"},
      {KEY_VALUE(R"(\bssid|\bwifi[_-]?ssid)"), Replacement::Hashed, "ssid"},
      {R"(\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b)", Replacement::Placeholder, "<ipv4>"},
      {R"((?i)\b[0-9a-f]{2}(?::[0-9a-f]{2}){5}\b)", Replacement::Placeholder, "<mac>"},
  };
}

#undef KEY_VALUE

std::vector<std::shared_ptr<const CompiledRule>> compile(std::vector<Rule> rules) {
  std::vector<std::shared_ptr<const CompiledRule>> out;
  for (auto& r : rules) out.push_back(std::make_shared<const CompiledRule>(std::move(r)));
  return out;
}

// The text as a pattern that matches it literally.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The names as one whole-word alternation, longest first so that a name is not cut by a shorter one it starts with.
std::string whole_words(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string alternatives;
  for (const auto& n : names) alternatives += (alternatives.empty() ? "" : "|") + literal(n);
  return R"((?<!\w)()()" + alternatives + R"()(?!\w))";
}

bool is_hashable_name(std::string_view name) { return name.size() >= 3 && name != "root"; }

}  // namespace

std::vector<std::shared_ptr<const CompiledRule>> redaction_rules(const RedactionOptions& options) {
  static const auto secrets = compile(secret_rules());
  static const auto identifiers = compile(identifier_rules());
  auto rules = secrets;
  if (!options.hash_identifiers) return rules;
  rules.insert(rules.end(), identifiers.begin(), identifiers.end());

  std::vector<std::string> logins;
  for (const auto& n : options.login_names)
    if (is_hashable_name(n) && std::find(logins.begin(), logins.end(), n) == logins.end()) logins.push_back(n);
  if (!logins.empty())
    rules.push_back(std::make_shared<const CompiledRule>(Rule{whole_words(logins), Replacement::Hashed, "user"}));
  if (is_hashable_name(options.host_name))
    rules.push_back(std::make_shared<const CompiledRule>(
        Rule{"(?i)" + whole_words({options.host_name}), Replacement::Hashed, "host"}));
  std::string_view home = options.home_dir;
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.size() > 1)
    rules.push_back(std::make_shared<const CompiledRule>(
        Rule{literal(home) + R"((?![^/\\\s"'()\[\]{}<>,]))", Replacement::Placeholder, "~"}));
  return rules;
}

}  // namespace zarn::doctor::detail
