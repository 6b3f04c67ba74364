#include "infra/download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "build_info.hpp"

namespace zarn::cli::download {
namespace {

constexpr int kMaxRedirects = 5;
constexpr std::uint64_t kMaxDownloadBytes = 268'435'456;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string origin_of(const std::string& url) {
  const auto parts = parse_url(url);
  return parts ? parts->scheme + "://" + parts->host + ":" + parts->port : std::string();
}

bool http_or_https(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return iequals(scheme, "http") || iequals(scheme, "https");
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  auto lower = [](std::string_view v) {
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  UrlParts out{.scheme = lower(std::string_view(url).substr(0, sep)), .host = {}, .port = {}};
  std::string_view authority = std::string_view(url).substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    out.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  out.port = !port.empty() ? std::string(port) : out.scheme == "https" ? "443" : out.scheme == "http" ? "80" : "";
  return out;
}

bool is_loopback_host(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct Response::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string url;
  std::chrono::milliseconds read_timeout{0};

  std::vector<Header> headers;
  long status = 0;
  bool headers_done = false;
  std::string buffer;
  std::size_t taken = 0;
  bool done = false;
  std::optional<std::string> failure;  // why the transfer ended early
  Clock::time_point last_activity = Clock::now();

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(request_headers);
  }

  std::size_t buffered() const { return buffer.size() - taken; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      t->headers.clear();  // an interim response's headers are not this one's
    } else if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {
        t->status = code;
        t->headers_done = true;
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    if (t->taken > 0) {
      t->buffer.erase(0, t->taken);
      t->taken = 0;
    }
    t->buffer.append(data, size * count);
    return size * count;
  }

  // Moves the transfer on, waiting at most until `until` for something to happen. The reader pumps only once it
  // has taken every byte, so no more than one step's worth of the body is ever held here.
  void pump(Clock::time_point until) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      done = true;
      if (m->data.result != CURLE_OK) failure = error[0] != '\0' ? error : curl_easy_strerror(m->data.result);
    }
    if (done || buffered() > 0) return;
    const auto now = Clock::now();
    if (now - last_activity >= read_timeout) {
      done = true;
      failure = "no data received for " + seconds_text(read_timeout) + "s";
      return;
    }
    const auto wake = std::min(until, last_activity + read_timeout);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)), nullptr);
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const std::string& Response::url() const { return transfer_->url; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto r = std::from_chars(text->data(), text->data() + text->size(), value);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

std::expected<std::optional<std::size_t>, Error> Response::read(std::span<char> out, Clock::time_point until) {
  Transfer& t = *transfer_;
  for (;;) {
    if (const std::size_t n = std::min(out.size(), t.buffered()); n > 0) {
      std::memcpy(out.data(), t.buffer.data() + t.taken, n);
      t.taken += n;
      return n;
    }
    if (t.done) {
      if (t.failure) return std::unexpected(Error(*t.failure));
      return std::size_t{0};
    }
    if (Clock::now() >= until) return std::optional<std::size_t>{};
    t.pump(until);
  }
}

DownloadClient::DownloadClient(ClientSettings settings) : settings_(std::move(settings)) {}

const DownloadClient& DownloadClient::shared() {
  static const DownloadClient client(ClientSettings{.user_agent = "zarn-cli/" + std::string(build_info().version)});
  return client;
}

std::expected<Response, Error> DownloadClient::open(const std::string& url, const RequestOptions& options) const {
  global_init();
  const std::string origin = origin_of(url);
  const auto started = Clock::now();
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto t = std::make_unique<Response::Transfer>();
    t->url = current;
    t->read_timeout = settings_.read_timeout;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return std::unexpected(Error("cannot create an HTTP handle"));
    CURL* h = t->easy;
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    if (options.total_timeout) {
      const auto left = *options.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     Clock::now() - started);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
    }
    // The caller's headers (a token) stay with the host they were meant for.
    if (origin_of(current) == origin) {
      for (const auto& [name, value] : options.headers) {
        t->request_headers = curl_slist_append(t->request_headers, (name + ": " + value).c_str());
      }
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->request_headers);
    }
    curl_multi_add_handle(t->multi, h);

    while (!t->headers_done && !t->done) t->pump(Clock::time_point::max());
    if (t->failure) return std::unexpected(Error(*t->failure));

    char* location = nullptr;
    if (t->status >= 300 && t->status < 400 && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      if (hop == kMaxRedirects) {
        return std::unexpected(Error("too many redirects (more than " + std::to_string(kMaxRedirects) + ")"));
      }
      if (!http_or_https(location)) return std::unexpected(Error("redirect to a refused address: " + std::string(location)));
      current = location;
      continue;
    }
    return Response(std::move(t));
  }
}

std::expected<TextResponse, Error> DownloadClient::get_text(const std::string& url,
                                                            const RequestOptions& options) const {
  const auto until = options.total_timeout ? Clock::now() + *options.total_timeout : Clock::time_point::max();
  auto response = open(url, options);
  if (!response) return std::unexpected(std::move(response).error());
  TextResponse out{.status = response->status(), .body = {}};
  char chunk[16384];
  for (;;) {
    auto n = response->read(chunk, until);
    if (!n) return std::unexpected(std::move(n).error());
    if (!*n) return std::unexpected(Error("operation timed out after " + seconds_text(*options.total_timeout) + "s"));
    if (**n == 0) return out;
    out.body.append(chunk, **n);
  }
}

std::expected<Response, Error> download_get(const std::string& url) {
  auto response = DownloadClient::shared().open(url);
  if (!response) return response;
  if (response->status() >= 400) return std::unexpected(Error("HTTP status " + std::to_string(response->status())));
  return response;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

std::uint64_t copy_byte_limit(std::uint64_t expected_size) {
  return expected_size >= 1 && expected_size < kMaxDownloadBytes ? expected_size : kMaxDownloadBytes;
}

std::expected<std::uint64_t, Error> copy_with_limits(BodyReader& body, const ByteSink& sink, std::uint64_t expected_size,
                                                     const ProgressHook& progress, CopyLimits limits) {
  const auto deadline = Clock::now() + limits.deadline;
  const std::uint64_t limit = copy_byte_limit(expected_size);
  std::uint64_t total = 0;
  std::vector<char> chunk(limits.chunk);
  for (;;) {
    if (Clock::now() >= deadline) {
      return std::unexpected(Error("download timed out after " + seconds_text(limits.deadline) + "s"));
    }
    auto n = body.read(chunk, deadline);
    if (!n) return std::unexpected(Error::caused_by("download interrupted", std::move(n).error()));
    if (!*n) continue;  // the deadline passed while waiting
    if (**n == 0) return total;
    total += **n;
    if (total > limit) {
      return std::unexpected(Error("download exceeds " + std::to_string(limit) + " bytes, aborting"));
    }
    if (auto written = sink(std::span<const char>(chunk.data(), **n)); !written) {
      return std::unexpected(Error::caused_by("write failed", std::move(written).error()));
    }
    if (progress) progress(**n);
  }
}

}  // namespace zarn::cli::download
