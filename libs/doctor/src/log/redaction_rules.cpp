#include "log/redaction_rules.hpp"

#include <algorithm>
#include <cctype>

namespace zarn::doctor::detail {
namespace {

// A key, an optional closing quote (the key of a JSON object), then the separator and an optional opening quote.
#define KEY_VALUE(keys) "(?i)((?:" keys R"()['"]?\s*[:=]\s*['"]?)([^\s,'"\]})>]+))"

// The keys whose values are secrets, as key patterns, each with its placeholder; in the order they apply. A key
// that holds one of the words anywhere (db_password, passwordHash, X-Api-Token, aws_secret_access_key,
// session_id) or that ends in "key" (apiKey, signing-key) is one.
struct SecretKey {
  std::string_view pattern;
  std::string_view placeholder;
};
constexpr SecretKey kSecretKeys[] = {
    {R"(\blicense\b|\blicense[_-]?key\b)", "<license>"},
    {R"(\b[\w-]*password[\w-]*|\b[\w-]*passwd[\w-]*)", "<password>"},
    {R"(\bapi[_-]?key\b)", "<api-key>"},
    {R"(\b[\w-]*token[\w-]*)", "<token>"},
    {R"(\b[\w-]*secret[\w-]*|\bprivate[_-]?key\b)", "<secret>"},
    {R"(\b[\w-]*session[\w-]*)", "<session>"},
    {R"(\b[\w-]*credential[\w-]*)", "<credentials>"},
    {R"(\b[\w-]*key)", "<key>"},
};

// A secret's key rule: the key, its closing quote, the separator and the opening quote stay; the value goes whole.
// A quoted value runs to its closing quote, blanks and escapes included, also when the quotes are themselves
// escaped (JSON inside a JSON string); an unquoted one ends before the next "&key=" of a query. A value that an
// earlier rule has replaced is left as it is.
Rule secret_key_rule(const SecretKey& key) {
  const std::string quoted = R"((?:[^"\\\r\n]|\\.)+)";
  // Inside escaped quotes (of any depth) a backslash only escapes what is neither a quote nor a backslash.
  const std::string escaped = R"((?:[^"\\\r\n]|\\[^"\\\r\n])+)";
  const std::string open =
      R"((?:"(?=)" + quoted + R"(")|\\+"(?=)" + escaped + R"(\\+")|'(?=[^'\r\n]+')|\\*['"]?))";
  const std::string value = R"((?:(?<=\\"))" + escaped + R"((?=\\+")|(?<="))" + quoted +
                            R"((?=")|(?<=')[^'\r\n]+(?=')|(?:[^\s,'"\\\]})>&]|&(?![\w.-]+=))+))";
  return {"(?i)((?:" + std::string(key.pattern) + R"()(?:\\*['"])?\s*[:=]\s*)" + open + ")(?!<[a-z-]+>)" + value,
          Replacement::KeepPrefix, std::string(key.placeholder)};
}

std::vector<Rule> secret_rules() {
  std::vector<Rule> rules = {
      {R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", Replacement::Placeholder, "<jwt>"},
      {R"((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})", Replacement::KeepPrefix, "<bearer-token>"},
  };
  // The key rules up to the token's, then the forms without a key, then the rest of the keys.
  for (std::size_t i = 0; i < 4; ++i) rules.push_back(secret_key_rule(kSecretKeys[i]));
  std::vector<Rule> keyless = {
      {R"(\bAKIA[0-9A-Z]{16}\b)", Replacement::Placeholder, "<aws-key>"},
      // Key blocks (to their end line, else to the end of the text held), the password of a URL and HTTP
      // credentials.
      {R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----|[\s\S]*))",
       Replacement::Placeholder, "<private-key>"},
      {R"((\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/@]+:)[^\s/@]+(?=@))", Replacement::KeepPrefix, "<password>"},
      {R"((?i)(\bauthorization['"]?\s*[:=]\s*['"]?(?:basic|token)\s+)[^\s,'"\]})>]+)", Replacement::KeepPrefix,
       "<credentials>"},
      {R"((?i)(\bauthorization['"]?\s*[:=]\s*['"]?digest\s+)[^\r\n]+)", Replacement::KeepPrefix, "<credentials>"},
  };
  rules.insert(rules.end(), std::make_move_iterator(keyless.begin()), std::make_move_iterator(keyless.end()));
  for (std::size_t i = 4; i < std::size(kSecretKeys); ++i) rules.push_back(secret_key_rule(kSecretKeys[i]));
  return rules;
}

constexpr std::string_view kIpv4 = R"((?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3})";

// An IPv6 address in any of its written forms (full, "::"-compressed, with an IPv4 tail, with a zone); a prefix
// length after it stays, as after an IPv4 address. Not taken from inside a longer word or name ("std::abs").
std::string ipv6_pattern() {
  const std::string h = "[0-9a-f]{1,4}";
  const std::string forms[] = {
      "(?:" + h + ":){7}" + h,
      "(?:(?:" + h + ":){1,5}|:):(?:" + h + ":){0,4}" + std::string(kIpv4),
      "(?:" + h + ":){6}" + std::string(kIpv4),
      "(?:" + h + ":){1,6}:" + h,
      "(?:" + h + ":){1,5}(?::" + h + "){1,2}",
      "(?:" + h + ":){1,4}(?::" + h + "){1,3}",
      "(?:" + h + ":){1,3}(?::" + h + "){1,4}",
      "(?:" + h + ":){1,2}(?::" + h + "){1,5}",
      h + ":(?::" + h + "){1,6}",
      ":(?::" + h + "){1,7}",
      "(?:" + h + ":){1,7}:",
  };
  std::string alternatives;
  for (const auto& f : forms) alternatives += (alternatives.empty() ? "" : "|") + f;
  // The look-ahead for a colon among the first five characters only makes the scan of plain text quick.
  return R"((?i)(?<![\w:.])(?=[0-9a-f]{0,4}:)(?:)" + alternatives + R"()(?:%[\w.-]+)?(?![\w:]))";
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
      {ipv6_pattern(), Replacement::Placeholder, "<ipv6>"},
      {R"(\b)" + std::string(kIpv4) + R"(\b)", Replacement::Placeholder, "<ipv4>"},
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

std::optional<std::string_view> secret_key_placeholder(std::string_view key) {
  static const auto names = [] {
    std::vector<std::unique_ptr<const CompiledRule>> out;
    for (const auto& k : kSecretKeys)
      out.push_back(std::make_unique<const CompiledRule>(
          Rule{"(?i)^(?:" + std::string(k.pattern) + ")$", Replacement::Placeholder, std::string(k.placeholder)}));
    return out;
  }();
  for (const auto& name : names)
    if (name->matches(key)) return name->rule().text;
  return std::nullopt;
}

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
