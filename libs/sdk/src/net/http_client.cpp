/*
 * Runs one HTTP request at a time on a libcurl multi handle, driven by the calling thread without
 * a thread of its own. fetch opens a transfer and reads it to the end; open starts one and pumps
 * until the final headers are in. Each pump lets libcurl work, and its callbacks fill the shared
 * State with headers, body bytes and any failure, which read then hands out. Redirects are
 * followed here and not by libcurl, so that every new address is checked and the caller's headers
 * stay with the first origin.
 */
#include "zarn/sdk/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zarn::sdk::net {
namespace {

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string origin_of(std::string_view url) {
  const auto parts = parse_url(url);
  return parts ? parts->scheme + "://" + parts->host + ":" + parts->port : std::string();
}

// An empty result means ready. The set-up runs once per process under a lock, and a failure is
// remembered, so later calls report the same code without trying again.
std::optional<CURLcode> curl_ready() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK ? std::nullopt : std::optional(code);
}

std::string too_large_text(std::uint64_t cap) { return "response exceeds " + std::to_string(cap) + " bytes"; }

// The redirects that keep the method; a POST redirected by any other would go on as a GET without its body.
bool keeps_method(long status) { return status == 307 || status == 308; }

}  // namespace

std::string HttpError::text() const { return url.empty() ? detail : url + ": " + detail; }

// The reason a redirect may not be followed, or nothing when it may. `from` is the address of the
// current hop, so a chain is judged step by step.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool plain_http_is_default) {
  const auto target = parse_url(to);
  if (!target || (target->scheme != "http" && target->scheme != "https")) {
    return "redirect to a refused address: " + shown_url(to);
  }
  const auto source = parse_url(from);
  // Tested apart from scheme_allowed, so a step down from https is refused even where plain http
  // would be allowed for the target.
  if (source && source->scheme == "https" && target->scheme == "http") {
    return "redirect from https to http refused: " + shown_url(to);
  }
  if (!scheme_allowed(to, plain_http_is_default)) return "redirect to plain http refused: " + shown_url(to);
  return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives "1050", then "050", then
    // "05", and so "1.05". A full 2000 ms gives "2".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

// All that one transfer owns. libcurl and the stop callback hold its address, so it can be neither
// copied nor moved; an HttpTransfer moves the pointer to it instead.
struct HttpTransfer::State {
  struct WakeOnStop {
    State* state;
    // Runs on whichever thread requests the stop, so it touches nothing but the wake-up, which
    // libcurl allows from other threads. The pump then sees the request on its next call.
    void operator()() const { curl_multi_wakeup(state->multi); }
  };

  HttpRequest request;
  std::string origin;  // of the first address: the caller's headers go there only
  // Set once and not per hop, so the overall limit covers the whole chain of redirects.
  Clock::time_point started = Clock::now();
  int hops = 0;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // libcurl uses this list without copying it, so it has to outlive the easy handle of its hop.
  curl_slist* request_headers = nullptr;
  std::string url;  // of the current hop

  std::vector<Header> headers;
  long status = 0;
  bool redirecting = false;   // the current hop answered with a redirect to follow
  bool headers_done = false;  // the final response's headers are in
  std::string buffer;
  // How many bytes at the front of `buffer` the reader already has. They are dropped when the next
  // bytes arrive, which spares moving the rest on each read.
  std::size_t taken = 0;
  // Counts the answer's bytes even when the body is discarded, so max_body holds there too.
  // Redirect bodies are left out.
  std::uint64_t received = 0;
  // No more work for libcurl. Bytes may still wait in the buffer, so this alone is not the end of
  // the body.
  bool done = false;
  std::optional<HttpError> failure;
  Clock::time_point last_activity = Clock::now();

  // Last, so that it goes first: a stop request being handled on another thread still sees the multi handle.
  std::optional<std::stop_callback<WakeOnStop>> on_stop;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Resetting the callback waits for one that is running on another thread. After that nothing
    // else uses the multi handle, and the easy handle must leave it before it is cleaned up.
    on_stop.reset();
    end_hop();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::size_t buffered() const { return buffer.size() - taken; }

  void fail(HttpErrorKind kind, std::string detail) {
    done = true;
    // The first failure is kept. When on_body stops an oversized answer, libcurl then reports a
    // write error, which must not replace the real cause.
    if (!failure) failure = HttpError{.kind = kind, .detail = std::move(detail), .url = shown_url(url)};
  }

  // May be called with no hop open, as begin_hop does the first time. The handle goes before its
  // header list, which it still refers to.
  void end_hop() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(request_headers);
    request_headers = nullptr;
  }

  // The request to `target`, with the options every hop shares and the time left of the overall limit.
  void begin_hop(std::string target) {
    end_hop();
    url = std::move(target);
    headers.clear();
    status = 0;
    redirecting = false;
    last_activity = Clock::now();
    easy = curl_easy_init();
    if (easy == nullptr) return fail(HttpErrorKind::Setup, "cannot create an HTTP handle");
    CURLcode code = CURLE_OK;
    // Remembers the first option that fails and skips the rest, so one check after the last option
    // is enough.
    const auto set = [&](auto option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    const HttpLimits& limits = request.limits;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer to CONNECT is not the response
    set(CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(limits.connect_timeout.count())));
    if (limits.total_timeout) {
      // What earlier hops used is taken off: with a limit of 30 s and 12 s gone, this hop gets
      // 18000 ms. The lower bound of 1 matters because libcurl reads 0 as no limit.
      const auto left = *limits.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    Clock::now() - started);
      set(CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
    }
    // Lets libcurl give up on an announced length above the cap before the body arrives. on_body
    // counts the real bytes for answers that announce none.
    if (limits.max_body) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*limits.max_body));
    if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
    // Names the file of trusted certificates in place of libcurl's default. It is read from the
    // environment again at each hop.
    if (const char* trusted = std::getenv("SSL_CERT_FILE"); trusted != nullptr && *trusted != '\0') {
      set(CURLOPT_CAINFO, trusted);
    }
    set(CURLOPT_HEADERFUNCTION, &State::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &State::on_body);
    set(CURLOPT_WRITEDATA, this);
    // libcurl does not copy the body, so `request` must stay unchanged while the hop runs. It is
    // set anew on each hop because a 307 or 308 sends it again.
    if (request.post_body) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, request.post_body->data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    }
    // The caller's headers may carry credentials. A redirect to another scheme, host or port goes
    // out without them; one that leads back to the first origin has them again.
    if (origin_of(url) == origin) {
      for (const auto& [name, value] : request.headers) {
        // "Name:" alone takes out a header libcurl would add of itself.
        const std::string line = value.empty() ? name + ":" : name + ": " + value;
        request_headers = curl_slist_append(request_headers, line.c_str());
      }
      set(CURLOPT_HTTPHEADER, request_headers);
    }
    if (code != CURLE_OK) return fail(HttpErrorKind::Setup, curl_easy_strerror(code));
    // A stopped transfer is not held up by a name look-up still under way: libcurl lets that end on its own. A
    // libcurl without the option is no worse off than before.
    (void)curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // This only queues the request; the first curl_multi_perform in pump starts it.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail(HttpErrorKind::Setup, "cannot start an HTTP request");
  }

  void follow_redirect() {
    char* location = nullptr;
    // libcurl gives the Location already resolved against the current address, so a relative one
    // arrives here complete.
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return fail(HttpErrorKind::Refused, "redirect without a usable address");
    }
    // Copied because the text belongs to the easy handle, which begin_hop destroys before it uses
    // the new address.
    std::string target = location;
    // With a maximum of 5, five redirects are followed and the sixth fails; with 0 the first one
    // does.
    if (hops >= request.max_redirects) {
      return fail(HttpErrorKind::Redirects, "too many redirects (more than " + std::to_string(request.max_redirects) + ")");
    }
    if (auto refused = redirect_refusal(url, target, request.plain_http_is_default)) {
      return fail(HttpErrorKind::Refused, std::move(*refused));
    }
    ++hops;
    begin_hop(std::move(target));
  }

  // Turns libcurl's result for the last hop into the transfer's end. After success the buffer may
  // still hold bytes for read.
  void finish(CURLcode result) {
    if (result == CURLE_OK) {
      done = true;
      return;
    }
    // libcurl's fixed text: its longer message may name the host, which the error names once already.
    const std::string said = curl_easy_strerror(result);
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: return fail(HttpErrorKind::Timeout, said);
      // libcurl reports this when CURLOPT_MAXFILESIZE_LARGE is set, which begin_hop does just when
      // max_body has a value, so the optional can be read.
      case CURLE_FILESIZE_EXCEEDED: return fail(HttpErrorKind::TooLarge, too_large_text(*request.limits.max_body));
      case CURLE_FAILED_INIT: return fail(HttpErrorKind::Setup, said);
      default: return fail(HttpErrorKind::Transfer, said);
    }
  }

  // libcurl calls this once per complete header line. A status line starts a new set, and the
  // blank line closes it and decides what the answer is. Returning any other count than the one
  // given would abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::string_view line(data, size * count);
    s->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      s->headers.clear();  // an interim response's headers are not this one's
    } else if (trim_blanks(line).empty()) {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim answer such as 100 ends with a blank line too; it is passed over, and the final
      // status line follows.
      if (code >= 200 || code == 0) {
        // A 302 with a Location is followed for a GET, but handed to the caller as the final
        // answer for a POST. A 3xx without Location, such as 304, is final as well.
        const bool followed = code >= 300 && code < 400 && s->find_header("Location") &&
                              (!s->request.post_body || keeps_method(code));
        if (followed) {
          s->redirecting = true;
        } else {
          s->status = code;
          s->headers_done = true;
        }
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      s->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t n = size * count;
    s->last_activity = Clock::now();
    if (s->redirecting) return n;  // the body of a redirect is not the answer
    s->received += n;
    if (s->request.limits.max_body && s->received > *s->request.limits.max_body) {
      s->fail(HttpErrorKind::TooLarge, too_large_text(*s->request.limits.max_body));
      // A count smaller than n tells libcurl to abort. The failure is recorded first, so pump
      // reports the size and not the write error, and the bytes over the cap are not stored.
      return 0;
    }
    if (s->request.discard_body) return n;
    if (s->taken > 0) {
      s->buffer.erase(0, s->taken);
      s->taken = 0;
    }
    s->buffer.append(data, n);
    return n;
  }

  // Names are compared without regard to case, as HTTP asks. The pointer holds until the headers
  // are cleared or added to.
  const std::string* find_header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (same_text_any_case(key, name)) return &value;
    }
    return nullptr;
  }

  // The reader pumps only once it has taken every byte, so no more than one step's worth of the body is held.
  void pump(Clock::time_point until) {
    if (done) return;
    // A stop is noticed at the start of a step; WakeOnStop cuts short the wait of the step before,
    // so this is reached soon after the request.
    if (request.stop.stop_requested()) return fail(HttpErrorKind::Cancelled, "request cancelled");
    int running = 0;
    curl_multi_perform(multi, &running);
    std::optional<CURLcode> ended;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) ended = m->data.result;
    }
    // Must come before `ended`: after a failure in a callback libcurl also ends the hop with an
    // error of its own, which says less.
    if (failure) {
      done = true;
      return;
    }
    // Must also come before `ended`: a short redirect can finish within the same step, and finish
    // would then close the transfer without a final answer.
    if (redirecting) return follow_redirect();  // the rest of the redirect's answer is not needed
    if (ended) return finish(*ended);
    // Bytes are ready, so the caller gets them without waiting.
    if (buffered() > 0) return;
    const auto now = Clock::now();
    const auto idle = request.limits.idle_timeout;
    // Checked after curl_multi_perform, so data that arrived while the caller was busy elsewhere
    // has already renewed last_activity.
    if (now - last_activity >= idle) return fail(HttpErrorKind::Timeout, "no data received for " + seconds_text(idle) + "s");
    const auto wake = std::min(until, last_activity + idle);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    // Waits for the network, a wake-up, or the nearer of the two times, but no longer than one
    // second at once. Returning with nothing new is normal, and callers loop.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)), nullptr);
  }
};

// These members are defined here because the unique_ptr can destroy its State only where that type
// is complete.
HttpTransfer::HttpTransfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpTransfer::HttpTransfer(HttpTransfer&&) noexcept = default;
HttpTransfer& HttpTransfer::operator=(HttpTransfer&&) noexcept = default;
HttpTransfer::~HttpTransfer() = default;

// Refuses bad addresses before libcurl is touched, then sets up the State and queues the first
// hop. No data has been exchanged when it returns; the caller has to pump.
std::expected<HttpTransfer, HttpError> HttpTransfer::start(HttpRequest request) {
  const std::string shown = shown_url(request.url);
  if (!scheme_allowed(request.url, request.plain_http_is_default)) {
    const auto parts = parse_url(request.url);
    const bool http = parts && parts->scheme == "http";
    return std::unexpected(HttpError{.kind = HttpErrorKind::Refused,
                                     .detail = http ? "plain http is refused for a host that is not a loopback address"
                                                    : "only http and https addresses are fetched",
                                     .url = shown});
  }
  // Hosts under ".invalid" never exist: the placeholder of an address not yet set. Answered here as the resolver
  // would answer, without a name query leaving the machine.
  if (const auto parts = parse_url(request.url);
      parts && (parts->host == "invalid" || parts->host.ends_with(".invalid") || parts->host.ends_with(".invalid."))) {
    return std::unexpected(
        HttpError{.kind = HttpErrorKind::Transfer, .detail = "Couldn't resolve host name", .url = shown});
  }
  if (const auto code = curl_ready()) {
    return std::unexpected(HttpError{.kind = HttpErrorKind::Setup, .detail = curl_easy_strerror(*code), .url = shown});
  }
  auto state = std::make_unique<State>();
  request.max_redirects = std::clamp(request.max_redirects, 0, kMaxRedirects);
  // Taken before the request is moved into the State two lines below, and fixed from then on:
  // redirects do not change it.
  state->origin = origin_of(request.url);
  state->url = request.url;
  state->request = std::move(request);
  state->multi = curl_multi_init();
  if (state->multi == nullptr) {
    return std::unexpected(HttpError{.kind = HttpErrorKind::Setup, .detail = "cannot create an HTTP handle", .url = shown});
  }
  // The multi handle must exist by now: if the stop has already been requested, the callback runs
  // right here, inside emplace.
  if (state->request.stop.stop_possible()) state->on_stop.emplace(state->request.stop, State::WakeOnStop{state.get()});
  state->begin_hop(state->request.url);
  if (state->failure) return std::unexpected(*state->failure);
  return HttpTransfer(std::move(state));
}

void HttpTransfer::pump(Clock::time_point until) { state_->pump(until); }
void HttpTransfer::wakeup() { curl_multi_wakeup(state_->multi); }
bool HttpTransfer::has_response() const { return state_->headers_done; }
bool HttpTransfer::done() const { return state_->done; }
// Points into the State, so it is valid as long as the transfer that owns it.
const HttpError* HttpTransfer::failure() const { return state_->failure ? &*state_->failure : nullptr; }
long HttpTransfer::status() const { return state_->status; }
// The address of the current hop, hence the final one after redirects and not the one asked for.
const std::string& HttpTransfer::url() const { return state_->url; }

std::optional<std::string> HttpTransfer::header(std::string_view name) const {
  const std::string* value = state_->find_header(name);
  return value != nullptr ? std::optional(*value) : std::nullopt;
}

std::optional<std::uint64_t> HttpTransfer::content_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  // The whole text has to be a number that fits: "12abc", "-1" and values past 64 bits count as no
  // length.
  const auto r = std::from_chars(text->data(), text->data() + text->size(), value);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

// Three outcomes besides an error: a positive count of bytes, 0 at the end of the body, and an
// empty optional when `until` passes first.
std::expected<std::optional<std::size_t>, HttpError> HttpTransfer::read(std::span<char> out, Clock::time_point until) {
  State& s = *state_;
  for (;;) {
    // Buffered bytes go out before `done` is looked at, so what arrived before a failure is still
    // delivered and the error follows on a later call.
    if (const std::size_t n = std::min(out.size(), s.buffered()); n > 0) {
      std::memcpy(out.data(), s.buffer.data() + s.taken, n);
      s.taken += n;
      return n;
    }
    if (s.done) {
      if (s.failure) return std::unexpected(*s.failure);
      return std::size_t{0};
    }
    if (Clock::now() >= until) return std::optional<std::size_t>{};
    s.pump(until);
  }
}

// Returns as soon as the final headers are in, with the body left to read. An HTTP error status is
// not a failure here: a 404 is an answer like any other.
std::expected<HttpTransfer, HttpError> open(HttpRequest request) {
  auto transfer = HttpTransfer::start(std::move(request));
  if (!transfer) return transfer;
  while (!transfer->has_response() && !transfer->done()) transfer->pump(Clock::time_point::max());
  if (const HttpError* failure = transfer->failure()) return std::unexpected(*failure);
  // The transfer ended without an error, yet no final header block came.
  if (!transfer->has_response()) {
    return std::unexpected(HttpError{.kind = HttpErrorKind::Transfer, .detail = "no response", .url = shown_url(transfer->url())});
  }
  return transfer;
}

// Collects the whole body in memory, so max_body is what bounds its size. There is no deadline at
// this level: the limits in the request end a stalled transfer.
std::expected<HttpResponse, HttpError> fetch(HttpRequest request) {
  auto transfer = open(std::move(request));
  if (!transfer) return std::unexpected(std::move(transfer).error());
  HttpResponse out{.status = transfer->status(), .body = {}};
  char chunk[16384];
  for (;;) {
    auto n = transfer->read(chunk, Clock::time_point::max());
    if (!n) return std::unexpected(std::move(n).error());
    // An empty optional means that nothing is ready yet, whereas the 0 tested next marks the end
    // of the body; the two must not be confused.
    if (!*n) continue;
    if (**n == 0) return out;
    out.body.append(chunk, **n);
  }
}

}  // namespace zarn::sdk::net
