#include "apps/endpoint/cli/commands/epk_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/endpoint/cli/config/config_views.h"
#include "core/config/env.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace {

constexpr char kNoPending[] = "No pending TarnSignet fingerprint to accept";

struct EpkState {
  const char* word;
  const char* description;
  const char* remedy;  // null: none
};

EpkState state_of(const std::optional<EpkPartial>& partial) {
  if (!partial || !partial->epk_pinned_key) {
    return {"unlocked", "TarnSignet is not set (the org key will be pinned on next connect).",
            nullptr};
  }
  if (partial->epk_pending_key) {
    return {"pending_new_key",
            "Your organization changed the TarnSignet key \u2014 this endpoint has not accepted it "
            "yet, so commands signed with the new key are rejected.",
            "tarnbeck epk accept   (trust the new key) \u2014 or `tarnbeck epk reset` to clear it"};
  }
  if (partial->epk_removal_pending) {
    return {"removal_pending",
            "TarnSignet was removed in the cloud, but this endpoint kept its local pin.",
            "tarnbeck epk reset   (clear the local pin after verifying the change)"};
  }
  return {"ok", "TarnSignet is active and in sync with your organization.", nullptr};
}

bool is_yes(std::string_view answer) {
  const std::string_view t = config::trim_white_space(answer);
  return t.size() == 3 && std::equal(t.begin(), t.end(), "yes", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

Result<void> accept(const CommandMatch& sub, const std::filesystem::path& config_file,
                    const DaemonClient& agent, const EpkIo& io) {
  std::string expected;
  const auto given = sub.value("fingerprint");
  const std::string_view trimmed = given ? config::trim_white_space(*given) : std::string_view();
  if (!trimmed.empty()) {
    expected = std::string(trimmed);
  } else {
    EP_ASSIGN_OR_RETURN(std::string pending, read_pending_fingerprint(config_file));
    if (!io.stdin_terminal) {
      return Error(Errc::kInvalidInput,
                   fmt::format("Non-interactive accept requires the exact fingerprint you "
                               "reviewed.\n  Run `tarnbeck epk` to view the pending fingerprint, "
                               "then:\n      tarnbeck epk accept --fingerprint {}",
                               pending));
    }
    io.out(fmt::format(
        "Pending TarnSignet key fingerprint:\n\n    {}\n\nVerify it matches the fingerprint your "
        "organization admin published.\nType 'yes' to accept this key: ",
        pending));
    EP_ASSIGN_OR_RETURN(std::optional<std::string> line, io.read_line());
    if (!line || !is_yes(*line)) {
      return Error(Errc::kCancelled, "Aborted \u2014 the pending key was NOT accepted.");
    }
    expected = std::move(pending);
  }
  EP_TRY(agent.send_epk_action(agent::pipe::EpkAcceptReq{expected}));
  io.out("\u2713 TarnSignet: accepted the new key. This endpoint is active again.\n");
  return ok();
}

}  // namespace

std::string epk_status_text(const std::optional<std::string>& toml) {
  std::optional<EpkPartial> partial;
  if (toml) {
    if (auto read = read_epk_partial(*toml)) partial = std::move(*read);
  }
  const EpkState state = state_of(partial);
  std::string text = fmt::format("TarnSignet: {}\n  {}\n", state.word, state.description);
  if (partial && partial->epk_pinned_fingerprint) {
    text += fmt::format("  pinned key:  {}\n", *partial->epk_pinned_fingerprint);
  }
  if (partial && partial->epk_pending_fingerprint) {
    text += fmt::format("  pending key: {}\n", *partial->epk_pending_fingerprint);
  }
  if (state.remedy != nullptr) {
    text += fmt::format("\n  -> To resolve, run on THIS endpoint:\n      {}\n", state.remedy);
  }
  return text;
}

Result<std::string> read_pending_fingerprint(const std::filesystem::path& config_file) {
  auto text = platform::read_file(config_file);
  if (!text) return Error(Errc::kNotFound, kNoPending);
  auto pending = read_pending_fingerprint_view(*text);
  if (!pending || !*pending) return Error(Errc::kNotFound, kNoPending);
  return std::move(**pending);
}

void show_epk_status(const std::filesystem::path& config_file, const EpkIo& io) {
  auto text = platform::read_file(config_file);
  io.out(epk_status_text(text ? std::optional<std::string>(std::move(*text)) : std::nullopt));
}

Result<void> run_epk_command(const CommandMatch* sub, const std::filesystem::path& config_file,
                             const DaemonClient& agent, const EpkIo& io) {
  const std::string name = sub == nullptr ? "status" : sub->name;
  if (name == "status") {
    show_epk_status(config_file, io);
    return ok();
  }
  if (name == "accept") return accept(*sub, config_file, agent, io);
  if (name == "reset") {
    EP_TRY(agent.send_epk_action(agent::pipe::EpkResetReq{}));
    io.out(
        "\u2713 TarnSignet: pin cleared. The org's current key will be re-pinned on next "
        "connect.\n");
    return ok();
  }
  if (name == "decline") {
    EP_TRY(agent.send_epk_action(agent::pipe::EpkDeclineReq{}));
    io.out(
        "\u2713 TarnSignet: declined. This device has left the organization (unpaired).\n"
        "  Run `tarnbeck pair` to pair again later.\n");
    return ok();
  }
  io.err("usage: tarnbeck epk [status|accept|reset|decline|sign-request|sign-task]\n");
  return ok();
}

}  // namespace tarnbeck::cli
