// The streaming match of one rule. A block is scanned with PCRE2's hard partial matching: a match that reaches the
// block's end, or a pattern that needs to look past it, is reported as partial, so the stage holds the text from
// that match's start and scans again once more text has come (or the stream has ended).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "log/rule_stage.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::doctor::detail {
namespace {

constexpr std::size_t kContextBytes = 8;  // the longest look-behind of the rules is one character

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* as_data(void* p) { return static_cast<pcre2_match_data*>(p); }

std::size_t char_start_at_or_after(std::string_view text, std::size_t i) {
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::size_t char_length(std::string_view text, std::size_t i) {
  std::size_t n = 1;
  while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

CompiledRule::CompiledRule(Rule rule) : rule_(std::move(rule)) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule_.pattern.data()), rule_.pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    std::fprintf(stderr, "redaction pattern %s does not compile at %zu: %s\n", rule_.pattern.c_str(),
                 static_cast<std::size_t>(offset), reinterpret_cast<const char*>(text));
    std::abort();
  }
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);  // the interpreter serves without it
  code_ = code;
}

CompiledRule::~CompiledRule() { pcre2_code_free(as_code(code_)); }

bool CompiledRule::matches(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

std::string hashed_token(std::string_view salt, std::string_view kind, std::string_view value) {
  std::string input;
  input.reserve(salt.size() + kind.size() + 1 + value.size());
  input.append(salt).append(kind).append(":").append(value);
  return "<" + std::string(kind) + ":" + sdk::telemetry::sha256_hex(input).substr(0, 6) + ">";
}

RuleStage::RuleStage(std::shared_ptr<const CompiledRule> rule, const std::string* salt, std::size_t max_held)
    : rule_(std::move(rule)),
      salt_(salt),
      max_held_(max_held),
      data_(pcre2_match_data_create_from_pattern(as_code(rule_->code()), nullptr)) {}

RuleStage::~RuleStage() {
  if (data_ != nullptr) pcre2_match_data_free(as_data(data_));
}

RuleStage::RuleStage(RuleStage&& o) noexcept
    : rule_(std::move(o.rule_)),
      salt_(o.salt_),
      max_held_(o.max_held_),
      data_(o.data_),
      buf_(std::move(o.buf_)),
      context_(o.context_) {
  o.data_ = nullptr;
}

void RuleStage::feed(std::string_view text, std::string& out) {
  buf_.append(text);
  run(false, out);
}

void RuleStage::finish(std::string& out) {
  run(true, out);
  buf_.clear();
  context_ = 0;
}

int RuleStage::match(std::size_t pos, unsigned options) {
  const auto run = [&](unsigned extra) {
    return pcre2_match(as_code(rule_->code()), reinterpret_cast<PCRE2_SPTR>(buf_.data()), buf_.size(), pos,
                       options | extra | PCRE2_NO_UTF_CHECK, as_data(data_), nullptr);
  };
  int rc = run(0);
  // The JIT's stack is small; the interpreter keeps its frames on the heap.
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL) rc = run(PCRE2_NO_JIT);
  ov_ = pcre2_get_ovector_pointer(as_data(data_));
  return rc;
}

void RuleStage::replace(std::string& out) {
  const Rule& rule = rule_->rule();
  if (rule.replacement == Replacement::Placeholder) {
    out.append(rule.text);
    return;
  }
  const auto group = [&](int n) {
    if (ov_[2 * n] == PCRE2_UNSET) return std::string_view();
    return std::string_view(buf_).substr(ov_[2 * n], ov_[2 * n + 1] - ov_[2 * n]);
  };
  out.append(group(1));
  if (rule.replacement == Replacement::KeepPrefix)
    out.append(rule.text);
  else
    out.append(hashed_token(*salt_, rule.text, group(2)));
}

void RuleStage::run(bool final, std::string& out) {
  const std::string_view text(buf_);
  std::size_t pos = context_;
  while (pos < buf_.size()) {
    int rc = match(pos, final ? 0 : PCRE2_PARTIAL_HARD);
    if (rc == PCRE2_ERROR_PARTIAL) {
      const std::size_t start = ov_[0];
      out.append(text.substr(pos, start - pos));
      pos = start;
      if (buf_.size() - start <= max_held_) break;  // wait for the text that decides it
      // Held too long: decide this start on the text held, as if the stream ended here.
      rc = match(start, PCRE2_ANCHORED);
      if (rc < 0) {
        const std::size_t n = char_length(text, start);
        out.append(text.substr(start, n));
        pos = start + n;
        continue;
      }
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
      out.append(text.substr(pos));
      pos = buf_.size();
      break;
    }
    if (rc < 0) {  // a resource limit: only this character passes unchecked, the search goes on after it
      const std::size_t n = char_length(text, pos);
      out.append(text.substr(pos, n));
      pos += n;
      continue;
    }
    out.append(text.substr(pos, ov_[0] - pos));
    replace(out);
    if (ov_[1] > ov_[0]) {
      pos = ov_[1];
    } else {  // an empty match cannot repeat at the same place
      const std::size_t n = pos < buf_.size() ? char_length(text, ov_[1]) : 0;
      out.append(text.substr(ov_[1], n));
      pos = ov_[1] + n;
    }
  }
  // Keep the last few characters before pos as context, and the undecided rest.
  const std::size_t keep_from = char_start_at_or_after(text, pos > kContextBytes ? pos - kContextBytes : 0);
  buf_.erase(0, keep_from);
  context_ = pos - keep_from;
}

}  // namespace zarn::doctor::detail
