// OVERVIEW: the answers of endpoint registration and of the browser sign-in code exchange.
//
//   RegisteredEndpoint                     the endpoint a registration created or found
//   EndpointRegisterAuthenticatedResponse  data of POST "/api/endpoints/register-authenticated"
//   OauthTokenResponse                     data of POST "/api/endpoints/oauth/token"
//
// Read only (cloud to agent) with the strict record rules of core/codec: unknown keys skipped,
// a repeated key refused, the positional array form accepted. `endpoint_type` also answers to
// the key "type"; both keys in one object are a duplicate "endpoint_type". The endpoint token is
// a credential: it goes to the configuration only and never into a log line.
#pragma once

#include <optional>
#include <string>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

// The debug form of an optional credential: None, or Some(<redacted>) whatever it holds.
void debug_credential_option(codec::DebugWriter& d, const std::optional<std::string>& secret);

struct RegisteredEndpoint {
  std::string id;
  std::string name;
  std::string endpoint_type;
  std::string status;
  bool operator==(const RegisteredEndpoint&) const = default;
};
EP_RECORD(RegisteredEndpoint, EP_FIELD(id, "id"), EP_FIELD(name, "name"),
          EP_FIELD(endpoint_type, "endpoint_type").alias("type"), EP_FIELD(status, "status"));

struct EndpointRegisterAuthenticatedResponse {
  RegisteredEndpoint endpoint;
  std::optional<std::string> endpoint_token;  // none: the cloud issued no new token
  bool reused = false;                        // reconnected to an endpoint the cloud had
  bool operator==(const EndpointRegisterAuthenticatedResponse&) const = default;
};
EP_RECORD(
    EndpointRegisterAuthenticatedResponse, EP_FIELD(endpoint, "endpoint"),
    EP_FIELD(endpoint_token, "endpointToken").defaulted().debug_with(&debug_credential_option),
    EP_FIELD(reused, "reused").defaulted());

struct OauthTokenResponse {
  std::string user_id;
  std::string email;
  bool operator==(const OauthTokenResponse&) const = default;
};
EP_RECORD(OauthTokenResponse, EP_FIELD(user_id, "userId"), EP_FIELD(email, "email"));

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::RegisteredEndpoint)
EP_CODEC_EXTERN(tarnbeck::cloud::EndpointRegisterAuthenticatedResponse)
EP_CODEC_EXTERN(tarnbeck::cloud::OauthTokenResponse)
