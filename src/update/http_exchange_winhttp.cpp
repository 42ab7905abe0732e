// The channel's requests through the system's WinHTTP: a Windows machine has no libcurl to load.
#include "update/http_exchange.h"

#include "platform/system_http.h"

namespace pelk::update {

std::optional<std::string> http_library_missing() {
  if (!system_http_available()) return std::string("this system has no HTTP client for the update channel");
  return std::nullopt;
}

// Translates the request for system_http_get and its outcome back, so the client sees the same
// result type as with libcurl.
ExchangeResult http_exchange(const ExchangeRequest& request, const BodySink& sink) {
  SystemHttpGet get{.url = request.url,
                    .user_agent = request.user_agent,
                    .head_by = request.head_by,
                    .chunk_within = request.chunk_within,
                    .end_by = request.end_by,
                    .head_only = request.head_only};
  get.headers.emplace_back("accept-encoding", "identity");
  for (const auto& h : request.headers) {
    // Splits "range: bytes=5-" into "range" and "bytes=5-"; an entry without a colon is left out.
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    auto value = std::string_view(h).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    get.headers.emplace_back(h.substr(0, colon), std::string(value));
  }
  HttpResponse head;
  auto outcome = system_http_get(get, [&](const SystemHttpHead& h, std::string_view piece) {
    // Status 0 means no piece has come yet: the head is copied once, and later pieces reuse it.
    if (head.status == 0) {
      head.status = h.status;
      head.headers = h.headers;
    }
    // A cancellation returns false just as a refusing sink does, so both end the exchange in the
    // same way.
    if (request.cancelled && request.cancelled()) return false;
    return sink(head, piece);
  });
  ExchangeResult result;
  result.aborted = outcome.stopped;
  switch (outcome.late) {
    case SystemHttpLate::No: break;
    case SystemHttpLate::Head: result.late = Late::Head; break;
    case SystemHttpLate::Chunk: result.late = Late::Chunk; break;
    case SystemHttpLate::Whole: result.late = Late::Whole; break;
  }
  result.error = std::move(outcome.error);
  // An answer without a body never runs the callback, so the head is taken from the outcome,
  // replacing a copy made earlier.
  if (outcome.head) {
    head.status = outcome.head->status;
    head.headers = std::move(outcome.head->headers);
    result.head = std::move(head);
  }
  return result;
}

}  // namespace pelk::update
