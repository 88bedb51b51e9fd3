#include "apps/endpoint/agent/web/http_types.h"

namespace tarnbeck::agent::web {

std::string_view RequestContext::path() const {
  std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view RequestContext::query() const {
  std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Response make_response(http::status status, unsigned version) {
  Response res{status, version};
  return res;
}

boost::asio::awaitable<Response> ready_response(Response response) { co_return response; }

}  // namespace tarnbeck::agent::web
