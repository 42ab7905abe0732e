// The channel's requests through libcurl, loaded on first use (update/curl_api.h).
#include "update/http_exchange.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "core/text/ascii_case.h"
#include "update/curl_api.h"

namespace pelk::update {
namespace {

// Frees through the loaded function table, so curl_api() must still be there when the handle is
// destroyed.
struct EasyFree {
  void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// What the callbacks of one transfer share. It lives on the stack of http_exchange, which works
// because easy_perform returns only after the last callback; sink and request are borrowed for the
// same span.
struct Exchange {
  HttpResponse head;
  const BodySink* sink = nullptr;
  const ExchangeRequest* request = nullptr;
  bool head_done = false;
  bool redirect = false;
  bool aborted = false;
  Late late = Late::No;
  Clock::time_point last_data{};
};

// Gets one header line per call, without a terminating null. Returning size * n lets the transfer
// go on; another count makes libcurl end it. The status and the redirect mark are already set for
// this head when the line arrives here.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 100 Continue, say): forget the previous one.
    x->head.headers.clear();
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head; an interim one (1xx) is followed by the real one.
    if (x->head.status >= 200) {
      x->head_done = true;
      // The wait for the first piece of the body is counted from the end of the head.
      x->last_data = Clock::now();
      // A redirect's head does not end a head-only request: an aborted exchange would make the
      // client return at once instead of following the Location.
      if (x->request->head_only && !x->redirect) {
        x->aborted = true;
        return 0;  // ends the transfer before any of the body is waited for
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // HttpResponse::header compares names exactly, so they are stored in lower case.
    std::string name = ascii_lower(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    x->head.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->last_data = Clock::now();
  if (x->redirect) return size * n;  // a redirect's body is dropped
  if (!(*x->sink)(x->head, std::string_view(data, size * n))) {
    x->aborted = true;
    return 0;
  }
  return size * n;
}

// libcurl calls this often while data flows and about once a second while nothing comes: the
// request's own limits are judged here, so each ends with a text of its own.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  const auto& r = *x->request;
  // Judged before the time limits, so a request that was given up on ends as aborted even when a
  // limit has passed too.
  if (r.cancelled && r.cancelled()) {
    x->aborted = true;
    return 1;
  }
  const auto now = Clock::now();
  if (r.end_by && now >= *r.end_by) x->late = Late::Whole;
  else if (!x->head_done && r.head_by && now >= *r.head_by) x->late = Late::Head;
  else if (x->head_done && r.chunk_within.count() > 0 && now - x->last_data >= r.chunk_within) x->late = Late::Chunk;
  // A nonzero return makes libcurl end the transfer with an error code; http_exchange then reads
  // the reason from the shared state.
  return x->late == Late::No ? 0 : 1;
}

}  // namespace

// Has to return none before http_exchange is called, since that function uses the table without
// checking it.
std::optional<std::string> http_library_missing() {
  if (!curl_api()) return std::string(kCurlMissing);
  return std::nullopt;
}

ExchangeResult http_exchange(const ExchangeRequest& request, const BodySink& sink) {
  const CurlApi& api = *curl_api();
  ExchangeResult result;
  std::unique_ptr<CURL, EasyFree> easy(api.easy_init());
  if (!easy) {
    result.error = "cannot start an HTTP request";
    return result;
  }
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListFree> list;
  auto add = [&](const std::string& h) { list.reset(api.slist_append(list.release(), h.c_str())); };
  add("accept-encoding: identity");
  for (const auto& h : request.headers) add(h);
  Exchange x;
  x.sink = &sink;
  x.request = &request;
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Without plain http allowed, libcurl itself refuses any scheme but https, in addition to the
  // client's own check.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  api.easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  // libcurl keeps this pointer rather than a copy, so the list must live until the transfer is
  // over.
  api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &x);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // Progress calls are off by default; without this line the limits and the cancellation would not
  // be judged.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // The status line arrives before the body: mark redirects so their bodies are dropped.
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
    auto* ex = static_cast<Exchange*>(u);
    std::string_view line(d, s * n);
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 302 Found" gives 302 and marks
      // a redirect. The copy gives strtol the terminating null that the line lacks.
      long code = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      ex->head.status = code;
      ex->redirect = code >= 300 && code < 400 && code != 304;
    }
    return on_header(d, s, n, u);
  });
  CURLcode rc = api.easy_perform(c);
  // Checked before rc, because a deliberate stop also makes easy_perform return an error. A
  // cancellation before any head arrived gives a head with status 0.
  if (x.aborted) {
    result.head = std::move(x.head);
    result.aborted = true;
    return result;
  }
  if (rc != CURLE_OK && x.late != Late::No) {
    result.late = x.late;
    return result;
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text; when libcurl left it empty, the general text for
    // the code is used.
    result.error = errbuf[0] ? errbuf : api.easy_strerror(rc);
    return result;
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.head.status = status;
  result.head = std::move(x.head);
  return result;
}

}  // namespace pelk::update
