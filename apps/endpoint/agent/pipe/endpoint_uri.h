// OVERVIEW: the remote destination "<endpoint>:<share>/<path>" and its URI form
// "endpoint://<endpoint>/<share>/<path>".
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::agent {

struct EndpointUri {
  std::string name;   // never empty
  std::string share;  // may be empty
  std::string path;   // everything after the first "/" behind the share; may hold more "/"
  bool operator==(const EndpointUri&) const = default;
};

// Pure. The URI form is recognised only by its exact lower-case prefix "endpoint://".
// Errors (kInvalidInput), the whole text in place of {}:
//   "Invalid URI: empty endpoint name"                       URI form without a name
//   "Invalid URI: expected name:share/path, got '{}'"        short form without ":"
//   "Invalid URI: endpoint name too short in '{}'"           a name of 0 or 1 bytes ("C:\...")
Result<EndpointUri> parse_endpoint_uri(std::string_view text);

}  // namespace tarnbeck::agent
