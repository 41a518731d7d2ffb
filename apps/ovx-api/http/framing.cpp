#include "http/framing.h"

#include <string_view>

#include "ovx/ascii.h"

namespace ovx::api::http {

namespace bhttp = boost::beast::http;

FramingVerdict check_framing(const Request& request) {
  const auto refuse = [](unsigned status, const char* text) {
    return FramingVerdict{plain_text(status, text), true};
  };
  if (request.version() >= 11 && request.count(bhttp::field::host) != 1) {
    return refuse(400, "Bad Request");
  }
  auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return {};
  if (request.count(bhttp::field::content_length) != 0) return refuse(400, "Bad Request");

  // The codings of every Transfer-Encoding line, in order, form one list.
  std::string_view final_coding;
  bool chunked_seen = false;
  bool other_seen = false;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      element = ovx::trim_blanks(element.substr(0, element.find(';')));
      if (element.empty()) continue;
      if (!final_coding.empty()) {
        if (ovx::iequals_ascii(final_coding, "chunked")) return refuse(400, "Bad Request");
        other_seen = true;
      }
      final_coding = element;
    }
  }
  chunked_seen = ovx::iequals_ascii(final_coding, "chunked");
  if (!chunked_seen) return refuse(400, "Bad Request");
  if (other_seen) return refuse(501, "Not Implemented");
  return {std::nullopt, request.version() < 11};
}

}  // namespace ovx::api::http
