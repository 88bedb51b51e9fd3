#include "apps/endpoint/agent/web/router.h"

#include <boost/beast/http/field.hpp>

namespace tarnbeck::agent::web {

namespace asio = boost::asio;

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(const std::string& segment) { return segment.size() > 1 && segment[0] == ':'; }

struct Table {
  std::vector<Router::PathEntry> entries;
  Service fallback;
};

// True when |entry| matches |segments|; fills |params|.
bool matches(const Router::PathEntry& entry, const std::vector<std::string>& segments,
             std::map<std::string, std::string>& params) {
  if (entry.segments.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& pattern = entry.segments[i];
    if (is_capture(pattern)) {
      if (segments[i].empty()) return false;
      found[pattern.substr(1)] = segments[i];
    } else if (pattern != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

// True when |a| is preferred over |b|: the first segment where one is literal and the other a
// capture decides.
bool more_literal(const Router::PathEntry& a, const Router::PathEntry& b) {
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    const bool la = !is_capture(a.segments[i]);
    const bool lb = !is_capture(b.segments[i]);
    if (la != lb) return la;
  }
  return false;
}

std::string allow_list(const Router::PathEntry& entry) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (out.find(m) != std::string::npos) return;
    if (!out.empty()) out += ',';
    out += m;
  };
  for (const auto& [verb, handler] : entry.methods) {
    add(std::string_view(http::to_string(verb).data(), http::to_string(verb).size()));
    if (verb == http::verb::get) add("HEAD");
  }
  return out;
}

Response method_not_allowed(std::string allow, unsigned version) {
  Response res = make_response(http::status::method_not_allowed, version);
  res.set(http::field::allow, allow);
  res.prepare_payload();
  return res;
}

asio::awaitable<Response> dispatch(std::shared_ptr<const Table> table, RequestContext& ctx) {
  const auto segments = split_path(ctx.path());
  const http::verb method = ctx.request.method();
  const Router::PathEntry* best = nullptr;
  std::map<std::string, std::string> best_params;
  for (const auto& entry : table->entries) {
    std::map<std::string, std::string> params;
    if (!matches(entry, segments, params)) continue;
    if (best == nullptr || more_literal(entry, *best)) {
      best = &entry;
      best_params = std::move(params);
    }
  }
  const unsigned version = ctx.request.version();
  if (best == nullptr) {
    if (table->fallback && (method == http::verb::get || method == http::verb::head)) {
      Response res = co_await table->fallback(ctx);
      if (method == http::verb::head) res = strip_body_for_head(std::move(res));
      co_return res;
    }
    if (table->fallback) co_return method_not_allowed("GET,HEAD", version);
    Response res = make_response(http::status::not_found, version);
    res.prepare_payload();
    co_return res;
  }
  ctx.params = std::move(best_params);
  const Service* handler = nullptr;
  const Service* get_handler = nullptr;
  for (const auto& [verb, h] : best->methods) {
    if (verb == method) handler = &h;
    if (verb == http::verb::get) get_handler = &h;
  }
  if (handler != nullptr) co_return co_await (*handler)(ctx);
  if (method == http::verb::head && get_handler != nullptr) {
    Response res = co_await (*get_handler)(ctx);
    co_return strip_body_for_head(std::move(res));
  }
  co_return method_not_allowed(allow_list(*best), version);
}

}  // namespace

Response strip_body_for_head(Response response) {
  if (!response.has_content_length()) response.prepare_payload();
  response.body().clear();
  return response;
}

Router& Router::route(http::verb method, std::string path, Service handler) {
  auto segments = split_path(path);
  for (auto& entry : entries_) {
    if (entry.segments == segments) {
      entry.methods.emplace_back(method, std::move(handler));
      return *this;
    }
  }
  entries_.push_back(PathEntry{std::move(segments), {{method, std::move(handler)}}});
  return *this;
}

Router& Router::fallback(Service handler) {
  fallback_ = std::move(handler);
  return *this;
}

Service Router::service() const {
  auto table = std::make_shared<const Table>(Table{entries_, fallback_});
  return [table](RequestContext& ctx) { return dispatch(table, ctx); };
}

}  // namespace tarnbeck::agent::web
