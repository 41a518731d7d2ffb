#include "http/response.h"

#include "http/json_writer.h"

namespace ovx::api::http {

namespace {
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
}  // namespace

Response json_response(unsigned status, std::string json) {
  Response r;
  r.status = status;
  r.content_type = kJson;
  r.body = std::move(json);
  return r;
}

Response json_error(unsigned status, std::string_view code, std::string_view message) {
  JsonWriter w(64 + message.size());
  w.begin_object().member("error", code).member("message", message).end_object();
  return json_response(status, w.take());
}

Response plain_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = kPlainText;
  r.body = std::move(text);
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

Response memory_busy_response() {
  Response r = json_error(503, "server_busy",
                          "The server holds as much request data as it may; retry shortly");
  r.headers.emplace_back("retry-after", "1");
  return r;
}

}  // namespace ovx::api::http
