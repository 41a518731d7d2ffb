#include "transport/framing.h"

#include <cstddef>
#include <string_view>

#include "ovx/ascii.h"

namespace ovx::api::transport {

namespace bhttp = boost::beast::http;

FramingVerdict check_framing(const http::Request& request) {
  const auto refuse = [](unsigned status, const char* text) {
    return FramingVerdict{http::plain_text(status, text), true};
  };
  // One pass over the fields in their order, comparing the names parsed into codes: the
  // fields' ordered index would cost a case-blind string search per name.
  std::size_t hosts = 0;
  bool has_length = false;
  bool has_coding = false;
  for (const auto& field : request) {
    switch (field.name()) {
      case bhttp::field::host: ++hosts; break;
      case bhttp::field::content_length: has_length = true; break;
      case bhttp::field::transfer_encoding: has_coding = true; break;
      default: break;
    }
  }
  if (request.version() >= 11 && hosts != 1) return refuse(400, "Bad Request");
  if (!has_coding) return {};
  if (has_length) return refuse(400, "Bad Request");
  // The codings of every Transfer-Encoding line, in order, form one list.
  std::string_view final_coding;
  bool chunked_seen = false;
  bool other_seen = false;
  for (const auto& field : request) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = field.value();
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

}  // namespace ovx::api::transport
