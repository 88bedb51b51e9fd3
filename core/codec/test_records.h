// Small records for the codec's own tests and fuzz target, shaped like the cloud's records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::codec::testing {

// The defaulted operator== compares member by member, which the round-trip tests depend on: they
// read a written record back and compare it with the original.
struct ShareLinkArchiveIdentity {
  std::string etag;
  std::uint64_t stored_size = 0;
  bool operator==(const ShareLinkArchiveIdentity&) const = default;
};
EP_RECORD(ShareLinkArchiveIdentity, EP_FIELD(etag, "etag"), EP_FIELD(stored_size, "storedSize"));

struct RegisteredEndpoint {
  std::string id;
  std::string name;
  std::string endpoint_type;
  bool operator==(const RegisteredEndpoint&) const = default;
};
EP_RECORD(RegisteredEndpoint, EP_FIELD(id, "id"), EP_FIELD(name, "name"),
          EP_FIELD(endpoint_type, "endpoint_type").alias("type"));

enum class TransferMethod { kP2p, kR2 };
EP_ENUM(TransferMethod, {kP2p, "p2p"}, {kR2, "r2"});

enum class TransferStatus { kPending, kInProgress, kCompleted };
// Writing picks the first text, so kInProgress comes out as "inprogress" and not as "InProgress".
EP_ENUM(TransferStatus, {kPending, "pending"}, {kInProgress, "inprogress", "InProgress"},
        {kCompleted, "completed"});

// Optional, defaulted and nested fields of every kind.
struct Settings {
  bool enabled = true;
  std::optional<std::string> note;
  std::uint32_t chunk_size = 33554432;
  std::vector<TransferMethod> methods;
  // std::map keeps its keys sorted, so the written order does not depend on the order of
  // insertion: limits filled as b, a are written as a, b.
  std::map<std::string, std::int64_t> limits;
  std::optional<ShareLinkArchiveIdentity> archive;
  double ratio = 0;
  // A default-constructed json value is null, so an untouched Settings writes "extra" as null.
  nlohmann::json extra;
  std::optional<TransferStatus> status;
  bool operator==(const Settings&) const = default;
};
// The two kinds of empty optional differ in the text. An empty note or archive is still written as
// null, while an empty status leaves its key out because of skip_if_none().
EP_RECORD(Settings, EP_FIELD(enabled, "enabled").defaulted(), EP_FIELD(note, "note"),
          EP_FIELD(chunk_size, "chunkSize").defaulted(), EP_FIELD(methods, "methods").defaulted(),
          EP_FIELD(limits, "limits").defaulted(), EP_FIELD(archive, "archive"),
          EP_FIELD(ratio, "ratio").defaulted(), EP_FIELD(extra, "extra").defaulted(),
          EP_FIELD(status, "status").defaulted().skip_if_none());

// A tagged union with a struct variant, a newtype variant and a unit variant.
struct SingleSource {
  std::string path;
  std::uint64_t size = 0;
  std::optional<TransferMethod> method;
  bool operator==(const SingleSource&) const = default;
};
EP_RECORD(SingleSource, EP_FIELD(path, "path"), EP_FIELD(size, "size"), EP_FIELD(method, "method"));

struct BundleSource {
  std::uint32_t count = 0;
  bool operator==(const BundleSource&) const = default;
};
EP_RECORD(BundleSource, EP_FIELD(count, "count"));

struct EmptySource {
  bool operator==(const EmptySource&) const = default;
};
EP_RECORD(EmptySource);

// Inheriting the variant's constructors lets a value be built straight from one of its
// alternatives, as in SourceFingerprint{EmptySource{}}. A default-constructed value holds the
// first alternative, SingleSource.
struct SourceFingerprint : std::variant<SingleSource, BundleSource, EmptySource> {
  using variant::variant;
};
// The tag is written as the first key, next to the variant's own keys:
// {"kind":"single","path":"/a",...}. A variant without fields writes the tag alone. as_newtype()
// shows in the debug form, where the bundle case prints Bundle(BundleSource { count: 2 }) but the
// single case prints Single { path: ... } without an inner record name.
EP_TAGGED_UNION(SourceFingerprint, "kind", EP_CASE(SingleSource, "single"),
                EP_CASE(BundleSource, "bundle", "Bundle").as_newtype(),
                EP_CASE(EmptySource, "empty-one"));

// An untagged union: the first variant that reads the value wins.
struct AckData {
  bool accepted = false;
  bool operator==(const AckData&) const = default;
};
EP_RECORD(AckData, EP_FIELD(accepted, "accepted"));

struct StatusData {
  TransferStatus status = TransferStatus::kPending;
  std::optional<std::uint32_t> progress;
  bool operator==(const StatusData&) const = default;
};
EP_RECORD(StatusData, EP_FIELD(status, "status"), EP_FIELD(progress, "progress"));

// No tag tells the alternatives apart, so their shapes must. The field of AckData has no default,
// so {"status":"completed","progress":3} fails there for want of "accepted" and goes on to
// StatusData. Giving that field a default, or changing the order of the cases, can change which
// alternative a text reads as.
struct ResponseData : std::variant<AckData, StatusData, std::string> {
  using variant::variant;
};
EP_UNTAGGED_UNION(ResponseData, EP_UNTAGGED_CASE(AckData, "Ack"),
                  EP_UNTAGGED_CASE(StatusData, "Status"), EP_UNTAGGED_CASE(std::string, "Text"));

// A flattened record pair: one own key plus the inner record's keys at the same level.
struct EndpointSummary {
  std::string id;
  std::string name;
  bool operator==(const EndpointSummary&) const = default;
};
EP_RECORD(EndpointSummary, EP_FIELD(id, "id"), EP_FIELD(name, "name"));

struct Share {
  std::string id;
  std::string path;
  TransferMethod method = TransferMethod::kP2p;
  std::optional<std::string> label;
  bool operator==(const Share&) const = default;
};
EP_RECORD(Share, EP_FIELD(id, "id"), EP_FIELD(path, "path"), EP_FIELD(method, "method").defaulted(),
          EP_FIELD(label, "label"));

struct ShareWithEndpoint {
  std::optional<EndpointSummary> endpoint;
  Share share;
  bool operator==(const ShareWithEndpoint&) const = default;
};
// Both records have an "id", but they do not collide: the endpoint's sits inside the "endpoint"
// object, while that of the flattened share stands at the outer level.
EP_RECORD(ShareWithEndpoint, EP_FIELD(endpoint, "endpoint"), EP_FLATTEN(share));

struct OneField {
  std::int32_t value = 0;
  bool operator==(const OneField&) const = default;
};
EP_RECORD(OneField, EP_FIELD(value, "value"));

}  // namespace tarnbeck::codec::testing
