// The JSON body reader through its entry point, read_json_body, with the body exactly as long
// as the input (no room after it: the reader must not read past what it was given), checked
// against an independent parser (Boost.JSON): a body the reader accepts is an object whose
// listed members are the strings that parser finds, and a type refusal (422) is only ever
// given to well-formed JSON.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // header-only: compiled into this target alone

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/json_body.h"

namespace {

namespace http = ovx::api::http;

// Hands the fuzz input over as the request body, the way the session fills it.
class InputBody final : public http::BodyReader {
 public:
  InputBody(http::Request& request, std::string_view input) : request_(request), input_(input) {}
  boost::asio::awaitable<std::optional<http::Response>> read_body() override {
    request_.body().assign(input_.data(), input_.size());
    request_.body().shrink_to_fit();
    co_return std::nullopt;
  }

 private:
  http::Request& request_;
  std::string_view input_;
};

// The other parser's view: nothing when the text is not well-formed JSON. `inconclusive` is
// set when it refuses for a limit of its own (an exponent it cannot hold; JSON sets no bound,
// and the reader takes such a number as 0 or infinity).
std::optional<boost::json::value> document_of(std::string_view text, bool* inconclusive = nullptr) {
  boost::json::parse_options options;
  options.max_depth = 1000;  // deeper than the reader allows
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec,
                                              {}, options);
  if (inconclusive != nullptr) *inconclusive = ec == boost::json::error::exponent_overflow;
  if (ec) return std::nullopt;
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  http::Request request;
  request.set(boost::beast::http::field::content_type, "application/json");
  InputBody body(request, input);
  http::RequestContext ctx(request, "/fuzz", body);

  std::optional<std::string_view> name, tier, env;
  const std::array<http::JsonStringField, 3> fields{{{"name", true, &name},
                                                     {"tier", true, &tier},
                                                     {"env", false, &env}}};
  std::optional<http::Response> refusal;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        refusal = co_await http::read_json_body(ctx, "FuzzRequest", fields);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();

  if (refusal) {
    FUZZ_CHECK(refusal->status == 400 || refusal->status == 422);
    FUZZ_CHECK(!name && !tier && !env);
    bool inconclusive = false;
    if (refusal->status == 422) FUZZ_CHECK(document_of(input, &inconclusive) || inconclusive);
    return 0;
  }
  bool inconclusive = false;
  const auto doc = document_of(input, &inconclusive);
  if (inconclusive) return 0;
  FUZZ_CHECK(doc && doc->is_object());
  const boost::json::object& object = doc->get_object();
  const std::pair<const char*, std::optional<std::string_view>*> members[] = {
      {"name", &name}, {"tier", &tier}, {"env", &env}};
  for (const auto& [key, value] : members) {
    const boost::json::value* found = object.if_contains(key);
    if (!value->has_value()) {
      FUZZ_CHECK(found == nullptr || found->is_null());
      continue;
    }
    FUZZ_CHECK(found != nullptr && found->is_string());
    const boost::json::string& text = found->get_string();
    FUZZ_CHECK(std::string_view(text.data(), text.size()) == **value);
  }
  return 0;
}
