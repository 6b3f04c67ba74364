#pragma once
// One redaction rule compiled (PCRE2, UTF and Unicode properties, JIT where available), and its streaming stage.

#include <memory>
#include <string>
#include <string_view>

namespace zarn::doctor::detail {

enum class Replacement {
  Placeholder,  // the whole match becomes the text
  KeepPrefix,   // group 1 stays, the rest becomes the text
  Hashed,       // group 1 stays, group 2 becomes the token <{text}:xxxxxx>
};

struct Rule {
  std::string pattern;
  Replacement replacement;
  std::string text;  // the placeholder, or the token's kind
};

class CompiledRule {
 public:
  // A pattern that does not compile is a programming error (the process aborts with PCRE2's message).
  explicit CompiledRule(Rule rule);
  ~CompiledRule();
  CompiledRule(const CompiledRule&) = delete;
  CompiledRule& operator=(const CompiledRule&) = delete;

  const Rule& rule() const { return rule_; }
  void* code() const { return code_; }
  // Whether the pattern matches somewhere in the text.
  bool matches(std::string_view text) const;

 private:
  Rule rule_;
  void* code_;  // pcre2_code*
};

// The token of a value: "<{kind}:{first three bytes of SHA-256(salt, kind, ":", value) in hex}>".
std::string hashed_token(std::string_view salt, std::string_view kind, std::string_view value);

// A rule over a stream of valid UTF-8 (each block cut at character boundaries). It keeps the input's last
// characters as context, so that \b and look-behinds see what came before a block, and holds back the text from
// the start of a possible match.
class RuleStage {
 public:
  RuleStage(std::shared_ptr<const CompiledRule> rule, const std::string* salt, std::size_t max_held);
  ~RuleStage();
  RuleStage(RuleStage&&) noexcept;
  RuleStage& operator=(RuleStage&&) = delete;

  void feed(std::string_view text, std::string& out);
  void finish(std::string& out);

 private:
  void run(bool final, std::string& out);
  // The match at or after pos: its result code (PCRE2's) with the ovector in ov_.
  int match(std::size_t pos, unsigned options);
  void replace(std::string& out);

  std::shared_ptr<const CompiledRule> rule_;
  const std::string* salt_;
  std::size_t max_held_;
  void* data_;       // pcre2_match_data*
  std::string buf_;  // context_ bytes already passed on, then the undecided text
  std::size_t context_ = 0;
  const std::size_t* ov_ = nullptr;
};

}  // namespace zarn::doctor::detail
