// OVERVIEW: the records of device-code sign-in and of the browser (OAuth) sign-in.
//
//   DeviceCodeResponse          data of POST "/api/auth/device-code"
//   DeviceCodePollResponse      data of POST "/api/auth/device-code/poll"
//   DeviceCodeRegisterResponse  data of POST "/api/endpoints/register-device-code"; in the array
//                               form "status" and "endpoint" must be there, the six after them
//                               may be left off
//   DeviceCodeMetadata          the machine description sent as "metadata" of the device-code
//                               request; written with keys in ascending byte order, absent
//                               members left out (never null)
//   OauthCallbackParams         the query of GET "/api/auth/oauth/callback"
//
// Only the exact text "approved" (kApprovedStatus) means approval; every other status text is
// relayed unchanged. Tokens are credentials: never logged, never shown (the debug forms show
// them as <redacted>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/cloud/records/endpoint_registration.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

inline constexpr std::string_view kApprovedStatus = "approved";

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint32_t expires_in = 0;  // relayed unchanged
  bool operator==(const DeviceCodeResponse&) const = default;
};
EP_RECORD(DeviceCodeResponse, EP_FIELD(device_code, "deviceCode"), EP_FIELD(user_code, "userCode"),
          EP_FIELD(verification_url, "verificationUrl"), EP_FIELD(expires_in, "expiresIn"));

struct DeviceCodePollResponse {
  std::string status;
  std::optional<std::string> token;  // the signed-in user's token; a credential
  bool approved() const { return status == kApprovedStatus; }
  bool operator==(const DeviceCodePollResponse&) const = default;
};
EP_RECORD(DeviceCodePollResponse, EP_FIELD(status, "status"),
          EP_FIELD(token, "token").debug_with(&debug_credential_option));

struct DeviceCodeRegisterResponse {
  std::string status;
  std::optional<RegisteredEndpoint> endpoint;
  std::optional<std::string> endpoint_token;  // a credential: configuration only
  bool reused = false;                        // not consulted by the first pairing
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  bool approved() const { return status == kApprovedStatus; }
  bool operator==(const DeviceCodeRegisterResponse&) const = default;
};
EP_RECORD(
    DeviceCodeRegisterResponse, EP_FIELD(status, "status"), EP_FIELD(endpoint, "endpoint"),
    EP_FIELD(endpoint_token, "endpointToken").defaulted().debug_with(&debug_credential_option),
    EP_FIELD(reused, "reused").defaulted(), EP_FIELD(user_id, "userId").defaulted(),
    EP_FIELD(email, "email").defaulted(), EP_FIELD(org_id, "orgId").defaulted(),
    EP_FIELD(org_name, "orgName").defaulted());

struct DeviceCodeMetadata {
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  std::optional<std::string> platform_version;
  std::optional<std::string> model;
  std::optional<std::string> storage_info;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> peer_id;
  bool operator==(const DeviceCodeMetadata&) const = default;
};
EP_RECORD(DeviceCodeMetadata, codec::kRequestBody, EP_FIELD(hostname, "hostname"),
          EP_FIELD(platform, "platform"), EP_FIELD(platform_version, "platformVersion"),
          EP_FIELD(model, "model"), EP_FIELD(storage_info, "storageInfo"),
          EP_FIELD(endpoint_id, "endpointId"), EP_FIELD(peer_id, "peerId"));

struct OauthCallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  bool operator==(const OauthCallbackParams&) const = default;
};

// Reads the query of the OAuth callback (the text after "?", empty when there is none) as
// application/x-www-form-urlencoded text: pieces split at "&" (empty ones skipped), name and
// value split at the first "=" (none: empty value), "+" as a space, percent-escapes decoded,
// invalid UTF-8 replaced by U+FFFD. Names other than code, state and error are skipped.
// Errors: kInvalidInput "duplicate field `{name}`" when code, state or error occurs twice.
Result<OauthCallbackParams> read_oauth_callback_params(std::string_view query);

// What the agent may learn of the signed-in user from an approved poll answer: the token's
// "sub" and "email" claims. The token's signature is NOT checked here (the agent holds no key to
// check it with), so these values are only as trustworthy as the channel the token came over:
// they are taken solely from the cloud's own poll answer (hence the argument type; never from a
// token that a local page or file supplies) and serve only to choose between the account the
// endpoint is bound to and a registration, and to label the local browser session.
struct UnverifiedIdentityClaims {
  std::string sub;    // empty when missing or not a string
  std::string email;  // empty when missing or not a string
  bool operator==(const UnverifiedIdentityClaims&) const = default;
};

// The claims of |answer|'s token, read only from an approved answer (none otherwise). An absent
// token reads as empty text, which has no claims. None also when the token is not three
// full-stop-separated parts, its middle part is not base64url, or it does not hold a JSON
// object.
std::optional<UnverifiedIdentityClaims> identity_claims_from_poll_answer(
    const DeviceCodePollResponse& answer);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodeResponse)
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodePollResponse)
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodeRegisterResponse)
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodeMetadata)
