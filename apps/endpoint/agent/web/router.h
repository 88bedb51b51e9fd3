// OVERVIEW: the router of the local HTTP server.
//
// Routes are added with a method and an exact path of "/"-separated segments; a segment ":name"
// captures one non-empty segment into RequestContext::params. Matching is exact (no trailing
// "/" or case folding). When several routes match a path, the one whose first differing segment
// is literal wins, whatever the method. A matched path without the request's method answers 405
// with "Allow" (a GET route lists GET and HEAD); HEAD is served by a GET route without body. A
// path no route matches goes to the fallback when the method is GET or HEAD, else 405 (Allow:
// GET,HEAD); without a fallback it answers 404.
//
// Build the router, then take service(): the router is immutable from then on and is shared by
// every request. Log target of the server: "tarnbeck_agent::web_server".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/endpoint/agent/web/http_types.h"

namespace tarnbeck::agent::web {

class Router {
 public:
  Router& route(http::verb method, std::string path, Service handler);
  Router& get(std::string path, Service handler) {
    return route(http::verb::get, std::move(path), std::move(handler));
  }
  Router& post(std::string path, Service handler) {
    return route(http::verb::post, std::move(path), std::move(handler));
  }
  Router& fallback(Service handler);

  // The routing service. REQUIRES: no further route() or fallback() calls on this router.
  Service service() const;

  struct PathEntry {
    std::vector<std::string> segments;
    std::vector<std::pair<http::verb, Service>> methods;
  };

 private:
  std::vector<PathEntry> entries_;
  Service fallback_;
};

// Serves |response| for a HEAD request: the headers of the full answer, no body.
Response strip_body_for_head(Response response);

}  // namespace tarnbeck::agent::web
