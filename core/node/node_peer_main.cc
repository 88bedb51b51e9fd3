// A node in a process of its own, for the tests that run nodes as real programs.
//
// Usage: node_peer [--listen <multiaddr>]... [--idle-timeout-ms N]
// Prints one JSON object per line on standard output:
//   {"event":"listening","peer_id":...,"addrs":[...]}     once every listener is up
//   {"event":"allowed","count":N}                        after "allow"
//   {"event":"browse","success":B,"error":...}           after "browse"
//   {"event":"error","message":...}
// Reads one command per line on standard input:
//   allow [<peer id>...]        loads the peer gate with exactly these peers
//   browse <peer id> <addr>     dials the peer there and sends it a browse request
// and shuts down when standard input closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/async/channel.h"
#include "core/node/tarn_node.h"

namespace {

namespace asio = boost::asio;
using namespace tarnbeck;
using namespace tarnbeck::p2p;

constexpr std::chrono::milliseconds kPoll{50};

void emit(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> browse(TarnNode node, PeerId peer, Multiaddr addr) {
  std::vector<Multiaddr> addrs{addr};
  (void)co_await node.dial_peer(peer, std::move(addrs));
  for (int i = 0; i < 200 && !co_await node.is_connected(peer); ++i) co_await sleep_for(kPoll);
  protocols::BrowseRequest request{protocols::BrowseList{"share", "", 0, 100, std::nullopt}};
  auto answer = co_await node.send_browse_request(peer, std::move(request));
  if (!answer) {
    emit({{"event", "error"}, {"message", answer.error().message}});
    co_return;
  }
  emit({{"event", "browse"},
        {"success", answer->success},
        {"error", answer->error ? nlohmann::json(*answer->error) : nlohmann::json(nullptr)}});
}

asio::awaitable<int> run(NodeConfig config, std::shared_ptr<Channel<std::string>> lines) {
  const std::size_t wanted = config.listen_addrs.size();
  auto started = co_await TarnNode::start(co_await asio::this_coro::executor, std::move(config));
  if (!started) {
    emit({{"event", "error"}, {"message", started.error().to_string()}});
    co_return 1;
  }
  TarnNode node = *started;
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 200; ++i) {
    addrs = co_await node.listen_addrs();
    if (addrs.size() >= wanted) break;
    co_await sleep_for(kPoll);
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& a : addrs) listed.push_back(a.with_peer_id(node.peer_id()).to_string());
  emit({{"event", "listening"}, {"peer_id", node.peer_id().to_base58()}, {"addrs", listed}});

  for (;;) {
    auto line = co_await lines->receive();
    if (!line) break;
    std::istringstream in(*line);
    std::string word;
    in >> word;
    if (word == "allow") {
      std::unordered_set<PeerId> peers;
      std::string text;
      while (in >> text) {
        auto id = PeerId::parse(text);
        if (id) peers.insert(*id);
      }
      const std::size_t count = peers.size();
      node.gate()->replace_paired_peers(std::move(peers));
      emit({{"event", "allowed"}, {"count", count}});
    } else if (word == "browse") {
      std::string peer_text, addr_text;
      in >> peer_text >> addr_text;
      auto peer = PeerId::parse(peer_text);
      auto addr = Multiaddr::parse(addr_text);
      if (!peer || !addr) {
        emit({{"event", "error"}, {"message", "bad browse arguments"}});
        continue;
      }
      co_await browse(node, *peer, *addr);
    }
  }
  co_await node.shutdown();
  co_await node.wait_stopped();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  NodeConfig config;
  config.nat.stun_servers.clear();
  config.nat.keepalive_interval = std::chrono::milliseconds(0);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--listen") {
      auto addr = Multiaddr::parse(argv[i + 1]);
      if (!addr) {
        std::cerr << "bad address " << argv[i + 1] << "\n";
        return 2;
      }
      config.listen_addrs.push_back(*addr);
    } else if (flag == "--idle-timeout-ms") {
      config.idle_timeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  asio::io_context io;
  auto lines = std::make_shared<Channel<std::string>>(16);
  std::thread reader([lines] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string copy = line;
      while (!lines->try_send(copy)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lines->close();
  });
  reader.detach();
  int code = 1;
  asio::co_spawn(io, run(std::move(config), lines), [&code, &io](std::exception_ptr e, int c) {
    code = e ? 3 : c;
    io.stop();
  });
  io.run();
  std::cout.flush();
  std::_Exit(code);
}
