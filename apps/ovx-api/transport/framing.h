// The rules of RFC 9112 for how a request's head frames what follows it, checked before the
// request is routed: a message whose framing cannot be trusted is refused and its connection
// closed, because the bytes after it might be read as a request the client did not send.
#pragma once

#include <optional>

#include "http/request_context.h"
#include "http/response.h"

namespace ovx::api::transport {

struct FramingVerdict {
  std::optional<http::Response> refusal;  // answer this instead of routing
  bool close_after = false;         // answer, then close the connection
};

// HTTP/1.1 without exactly one Host: 400. Transfer-Encoding whose final coding is not
// "chunked", with "chunked" twice, or together with Content-Length: 400. Other codings before
// "chunked": 501 (the server decodes none). Transfer-Encoding in HTTP/1.0: served, then closed.
// Every refusal also closes.
FramingVerdict check_framing(const http::Request& request);

}  // namespace ovx::api::transport
