// tarnbeck-peer-probe: a test helper that asks an agent's node for one browse listing as a given
// peer, to check whom the agent's peer gate admits; given a sync pair id, it sends a folder-sync
// request of that pair into the share instead (an empty "delete_files"), to check the agent's
// pair check; given "--folder-sync" and a folder-sync request as JSON (its text, or "@" and a
// file holding it), it sends that request and prints the whole answer.
//
//   tarnbeck-peer-probe <config.toml | -> <target multiaddr ending in /p2p/<peer id>> [share id]
//                       [sync pair id]
//   tarnbeck-peer-probe <config.toml | -> <target multiaddr> --folder-sync <request JSON | @file>
//
// With a configuration path the probe takes that endpoint's device identity (so it speaks as
// that endpoint's peer id); with "-" it uses a fresh identity. It lists the top folder of the
// given share (of a share "probe" without one). It prints one JSON line {"ok", "success",
// "error"}, with "files" (the names listed) when the answer has them, or "response" (the
// folder-sync answer as the peer wrote it) for "--folder-sync", and exits 0 when an answer came
// back, 1 otherwise.
//
//   tarnbeck-peer-probe send-files <config.toml> <target multiaddr> <share id> <sync pair id>
//                       <local folder> <relative path>...
//
//   tarnbeck-peer-probe <config.toml | -> <target multiaddr> --transfer <request JSON | @file>
//                       [base64 payload]
//
// sends one transfer request (the JSON of a TransferRequest, with the payload bytes of a chunk,
// InitiateWithData or Delta when given) and prints {"ok", "success", "error", "response"}.
//
//   tarnbeck-peer-probe seal <config.toml> <receiver config.toml> <transfer id> <base64 bytes>
//
// seals the bytes as a chunk of that transfer is sealed for the receiver (the key agreed between
// this endpoint's X25519 key, standing in for a sender's one-off key, and the receiver's) and
// prints {"senderPublicKey", "sealed"} (base64), for a test that writes data-channel frames.
//
// The send-files mode acts as the requester of a sync pair: it serves <local folder> as its own
// share "probe-dest" through a real transfer receiver, asks the target to send the listed files
// of its share back (run "probe-run", with this endpoint's X25519 key), waits for the answer and
// prints {"ok", "success", "error", "filesSent", "bytesSent", "filesFailed"}. The files arrive
// in <local folder> before the answer does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "apps/endpoint/agent/daemon/device_identity.h"
#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/codec/codec.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/node/tarn_node.h"
#include "core/transfer/receiver/transfer_receiver.h"

namespace {

namespace asio = boost::asio;
using namespace tarnbeck;

struct Outcome {
  int code = 1;
  nlohmann::json line;
};

// The request given after "--folder-sync": its text, or "@" and a file holding it.
Result<protocols::FolderSyncRequest> read_request_argument(const std::string& arg) {
  std::string text = arg;
  if (arg.starts_with("@")) {
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) return Error(Errc::kNotFound, "cannot read " + arg.substr(1));
    std::ostringstream data;
    data << in.rdbuf();
    text = data.str();
  }
  return protocols::deserialize_folder_sync_request(text);
}

// The transfer request given after "--transfer": its text, or "@" and a file holding it.
Result<protocols::TransferRequest> read_transfer_argument(const std::string& arg) {
  std::string text = arg;
  if (arg.starts_with("@")) {
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) return Error(Errc::kNotFound, "cannot read " + arg.substr(1));
    std::ostringstream data;
    data << in.rdbuf();
    text = data.str();
  }
  return protocols::parse_transfer_request(text);
}

// {"ok": true, "success", "error"} of a folder-sync answer.
nlohmann::json answer_line(const protocols::FolderSyncResponse& answer) {
  return {{"ok", true},
          {"success", answer.success},
          {"error", answer.error ? nlohmann::json(*answer.error) : nlohmann::json()}};
}

asio::awaitable<Outcome> probe(std::string config, std::string target, std::string share_id,
                               std::string pair_id,
                               std::optional<protocols::FolderSyncRequest> folder_sync,
                               std::optional<protocols::TransferRequest> transfer) {
  Outcome out;
  auto addr = p2p::Multiaddr::parse(target);
  if (!addr || !addr->peer_id()) {
    out.line = {{"ok", false}, {"error", "target must be a multiaddr ending in /p2p/<peer id>"}};
    co_return out;
  }
  p2p::NodeConfig node_config;
  if (config != "-") {
    auto identity = agent::load_device_identity(config);
    if (!identity) {
      out.line = {{"ok", false}, {"error", identity.error().to_string()}};
      co_return out;
    }
    node_config.identity_seed = identity->signing.seed().bytes();
  }
  auto listen = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  node_config.listen_addrs.push_back(*listen);
  node_config.enable_quic = false;
  auto node =
      co_await p2p::TarnNode::start(co_await asio::this_coro::executor, std::move(node_config));
  if (!node) {
    out.line = {{"ok", false}, {"error", node.error().to_string()}};
    co_return out;
  }
  const p2p::PeerId peer = *addr->peer_id();
  std::vector<p2p::Multiaddr> addrs{addr->without_peer_id()};
  (void)co_await node->dial_peer(peer, std::move(addrs));
  if (transfer) {
    auto answer = co_await node->send_transfer_request(peer, std::move(*transfer));
    if (!answer) {
      out.line = {{"ok", false}, {"error", answer.error().to_string()}};
    } else {
      out.code = 0;
      out.line = {{"ok", true},
                  {"success", answer->success},
                  {"error", answer->error ? nlohmann::json(*answer->error) : nlohmann::json()}};
      out.line["response"] = nlohmann::json::parse(codec::write(*answer), nullptr, false);
    }
    co_await node->shutdown();
    co_return out;
  }
  if (folder_sync) {
    auto answer = co_await node->send_folder_sync_request(peer, std::move(*folder_sync));
    if (!answer) {
      out.line = {{"ok", false}, {"error", answer.error().to_string()}};
    } else {
      out.code = 0;
      out.line = answer_line(*answer);
      out.line["response"] = nlohmann::json::parse(codec::write(*answer), nullptr, false);
    }
    co_await node->shutdown();
    co_return out;
  }
  if (!pair_id.empty()) {
    protocols::DeleteFiles del;
    del.sync_pair_id = std::move(pair_id);
    del.target_share_id = std::move(share_id);
    protocols::FolderSyncRequest sync_request{std::move(del)};
    auto answer = co_await node->send_folder_sync_request(peer, std::move(sync_request));
    if (!answer) {
      out.line = {{"ok", false}, {"error", answer.error().to_string()}};
    } else {
      out.code = 0;
      out.line = {{"ok", true},
                  {"success", answer->success},
                  {"error", answer->error ? nlohmann::json(*answer->error) : nlohmann::json()}};
    }
    co_await node->shutdown();
    co_return out;
  }
  protocols::BrowseList list;
  list.share_id = std::move(share_id);
  protocols::BrowseRequest request{list};
  auto answer = co_await node->send_browse_request(peer, std::move(request));
  if (!answer) {
    out.line = {{"ok", false}, {"error", answer.error().to_string()}};
  } else {
    out.code = 0;
    out.line = {{"ok", true},
                {"success", answer->success},
                {"error", answer->error ? nlohmann::json(*answer->error) : nlohmann::json()}};
    if (answer->files) {
      nlohmann::json names = nlohmann::json::array();
      for (const auto& f : *answer->files) names.push_back(f.name);
      out.line["files"] = std::move(names);
    }
  }
  co_await node->shutdown();
  co_return out;
}

// The send-files mode's arguments.
struct SendFilesArgs {
  std::string config;
  std::string target;
  std::string share_id;
  std::string pair_id;
  std::string folder;
  std::vector<std::string> files;
};

asio::awaitable<Outcome> send_files_probe(SendFilesArgs args) {
  Outcome out;
  auto addr = p2p::Multiaddr::parse(args.target);
  if (!addr || !addr->peer_id()) {
    out.line = {{"ok", false}, {"error", "target must be a multiaddr ending in /p2p/<peer id>"}};
    co_return out;
  }
  auto identity = agent::load_device_identity(args.config);
  if (!identity) {
    out.line = {{"ok", false}, {"error", identity.error().to_string()}};
    co_return out;
  }
  const p2p::PeerId peer = *addr->peer_id();
  p2p::NodeConfig node_config;
  node_config.identity_seed = identity->signing.seed().bytes();
  node_config.listen_addrs.push_back(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  node_config.enable_quic = false;
  auto shares = std::make_shared<p2p::ShareTable>();
  node_config.shares = shares;
  node_config.gate = std::make_shared<p2p::PeerGate>();
  // Only the target sends here.
  node_config.gate->replace_paired_peers({peer});
  auto pool = std::make_shared<BlockingPool>(2, 64);
  auto receiver = std::make_shared<transfer::TransferReceiver>(
      shares, std::optional<crypto::Key32>(identity->agreement_secret.bytes()), pool);
  receiver->set_peer_gate(node_config.gate);
  node_config.transfer_handler = receiver;
  auto bulk_slot = std::make_shared<protocols::BulkReceiverSlot>();
  bulk_slot->set(receiver);
  node_config.bulk_slot = bulk_slot;
  auto node =
      co_await p2p::TarnNode::start(co_await asio::this_coro::executor, std::move(node_config));
  if (!node) {
    out.line = {{"ok", false}, {"error", node.error().to_string()}};
    co_return out;
  }
  p2p::LocalShare dest{"probe-dest", "Probe", args.folder};
  co_await node->register_share(std::move(dest));
  std::vector<p2p::Multiaddr> addrs{addr->without_peer_id()};
  (void)co_await node->dial_peer(peer, std::move(addrs));

  protocols::SendFiles send;
  send.sync_pair_id = std::move(args.pair_id);
  send.sync_run_id = "probe-run";
  send.source_share_id = "probe-dest";
  send.target_share_id = std::move(args.share_id);
  send.files = std::move(args.files);
  send.requester_x25519_public_key = crypto::x25519_public_key_text(*identity);
  protocols::FolderSyncRequest request{std::move(send)};
  auto answer = co_await node->send_folder_sync_request(peer, std::move(request));
  if (!answer) {
    out.line = {{"ok", false}, {"error", answer.error().to_string()}};
  } else {
    out.code = 0;
    out.line = answer_line(*answer);
    if (const auto* counts = std::get_if<protocols::FilesSent>(&answer->data)) {
      out.line["filesSent"] = counts->files_sent;
      out.line["bytesSent"] = counts->bytes_sent;
      out.line["filesFailed"] = counts->files_failed;
    }
  }
  co_await node->shutdown();
  co_return out;
}

int run_probe(asio::awaitable<Outcome> task) {
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Outcome o) {
    if (e) {
      outcome.line = {{"ok", false}, {"error", "probe failed"}};
    } else {
      outcome = std::move(o);
    }
    io.stop();
  });
  io.run();
  const std::string text = outcome.line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return outcome.code;
}

int send_files_main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: tarnbeck-peer-probe send-files <config.toml> <target multiaddr> "
                 "<share id> <sync pair id> <local folder> <relative path>...\n");
    return 2;
  }
  SendFilesArgs args{argv[2], argv[3], argv[4], argv[5], argv[6], {}};
  for (int i = 7; i < argc; ++i) args.files.emplace_back(argv[i]);
  return run_probe(send_files_probe(std::move(args)));
}

int seal_main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: tarnbeck-peer-probe seal <config.toml> <receiver config.toml> "
                 "<transfer id> <base64 bytes>\n");
    return 2;
  }
  nlohmann::json line;
  auto own = agent::load_device_identity(argv[2]);
  auto receiver = agent::load_device_identity(argv[3]);
  auto plain = base64_decode(argv[5]);
  if (!own || !receiver || !plain) {
    line = {{"ok", false}, {"error", "cannot read the identities or the bytes"}};
  } else {
    const std::string_view id = argv[4];
    std::span<const std::uint8_t> salt(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
    auto key = crypto::derive_transfer_key(own->agreement_secret.bytes(),
                                           crypto::x25519_public_key_text(*receiver), salt);
    auto sealed = key ? crypto::seal(*key, *plain) : Result<Bytes>(Error(Errc::kInternal, ""));
    if (!sealed) {
      line = {{"ok", false}, {"error", "sealing failed"}};
    } else {
      line = {{"ok", true},
              {"senderPublicKey", crypto::x25519_public_key_text(*own)},
              {"sealed", base64_encode(*sealed)}};
    }
  }
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return line["ok"].get<bool>() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "send-files") {
    (void)tarnbeck::set_log_filter("off");
    return send_files_main(argc, argv);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "seal") {
    (void)tarnbeck::set_log_filter("off");
    return seal_main(argc, argv);
  }
  const bool transfer_payload = argc == 6 && std::string_view(argv[3]) == "--transfer";
  if (argc < 3 || (argc > 5 && !transfer_payload)) {
    std::fprintf(stderr,
                 "usage: tarnbeck-peer-probe <config.toml | -> <target multiaddr> [share id] "
                 "[sync pair id]\n"
                 "       tarnbeck-peer-probe <config.toml | -> <target multiaddr> --folder-sync "
                 "<request JSON | @file>\n"
                 "       tarnbeck-peer-probe <config.toml | -> <target multiaddr> --transfer "
                 "<request JSON | @file> [base64 payload]\n");
    return 2;
  }
  std::optional<protocols::FolderSyncRequest> folder_sync;
  if (argc >= 4 && std::string_view(argv[3]) == "--folder-sync") {
    if (argc != 5) {
      std::fprintf(stderr, "--folder-sync needs the request JSON\n");
      return 2;
    }
    Result<protocols::FolderSyncRequest> request = read_request_argument(argv[4]);
    if (!request) {
      std::fprintf(stderr, "bad folder-sync request: %s\n", request.error().to_string().c_str());
      return 2;
    }
    folder_sync = std::move(*request);
  }
  std::optional<protocols::TransferRequest> transfer;
  if (argc >= 4 && std::string_view(argv[3]) == "--transfer") {
    if (argc != 5 && argc != 6) {
      std::fprintf(stderr, "--transfer needs the request JSON\n");
      return 2;
    }
    Result<protocols::TransferRequest> request = read_transfer_argument(argv[4]);
    if (!request) {
      std::fprintf(stderr, "bad transfer request: %s\n", request.error().to_string().c_str());
      return 2;
    }
    if (argc == 6) {
      Result<Bytes> payload = base64_decode(argv[5]);
      if (!payload) {
        std::fprintf(stderr, "bad payload: %s\n", payload.error().to_string().c_str());
        return 2;
      }
      Bytes* data = protocols::payload_of(*request);
      if (!data) {
        std::fprintf(stderr, "this transfer request carries no payload\n");
        return 2;
      }
      *data = std::move(*payload);
    }
    transfer = std::move(*request);
  }
  // Standard output carries the one answer line and nothing else.
  (void)tarnbeck::set_log_filter("off");
  const bool request_given = folder_sync || transfer;
  std::string share_id = argc >= 4 && !request_given ? argv[3] : "probe";
  std::string pair_id = argc == 5 && !request_given ? argv[4] : "";
  return run_probe(probe(argv[1], argv[2], std::move(share_id), std::move(pair_id),
                         std::move(folder_sync), std::move(transfer)));
}
