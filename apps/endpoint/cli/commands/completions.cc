#include "apps/endpoint/cli/commands/completions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/commands/file_commands.h"
#include "apps/endpoint/cli/config/remote_paths.h"
#include "apps/endpoint/cli/executor/endpoint_rpc.h"
#include "apps/endpoint/cli/executor/epk_sign.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/base/version.h"
#include "core/cloud/http_client.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace {

// '...' for bash and zsh: a single quote inside becomes '\''.
std::string posix_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// '...' for fish: backslash and single quote are escaped with a backslash.
std::string fish_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// zsh's _describe reads "name:description"; a colon in a name is escaped.
std::string zsh_describe_quoted(std::string_view s) {
  std::string escaped;
  for (char c : s) {
    if (c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return posix_quoted(escaped);
}

std::string joined(const std::vector<std::string>& names, std::string (*quote)(std::string_view)) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += quote(n);
  }
  return out;
}

std::string bash_script(const std::vector<std::string>& names) {
  std::string s;
  s += "# tarnbeck bash completion (dynamic from discovery schema)\n";
  s += "_tarnbeck() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    local c\n";
  s += "    COMPREPLY=()\n\n";
  s += "    # Top-level commands\n";
  s += "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n";
  s += "        local -a commands=(" + joined(names, posix_quoted) + ")\n";
  s += "        for c in \"${commands[@]}\"; do\n";
  s += "            [[ \"$c\" == \"$cur\"* ]] && COMPREPLY+=(\"$c\")\n";
  s += "        done\n";
  s += "        return\n";
  s += "    fi\n\n";
  // `_complete` gets the line after the program name up to the cursor as one argument. bash
  // splits words at ":", so the word is taken from the line itself and the part up to its last
  // ":" is cut from each candidate. Candidates are quoted, never run.
  s += "    # Dynamic subcommand completions\n";
  s += "    local line=\"${COMP_LINE:0:COMP_POINT}\"\n";
  s += "    line=\"${line#*[[:space:]]}\"\n";
  s += "    local word=\"${line##*[[:space:]]}\"\n";
  s += "    local strip=\"${word%\"${word##*:}\"}\"\n";
  s += "    local -a completions\n";
  s += "    mapfile -t completions < <(tarnbeck _complete -- \"$line\" 2>/dev/null)\n";
  s += "    for c in \"${completions[@]}\"; do\n";
  s += "        [[ \"$c\" == \"$word\"* ]] || continue\n";
  s += "        c=\"${c#\"$strip\"}\"\n";
  s += "        COMPREPLY+=(\"$(printf '%q' \"$c\")\")\n";
  s += "    done\n";
  s += "}\n";
  s += "complete -F _tarnbeck tarnbeck\n";
  return s;
}

std::string zsh_script(const std::vector<std::string>& names) {
  std::string s;
  s += "#compdef tarnbeck\n";
  s += "# tarnbeck zsh completion (dynamic from discovery schema)\n";
  s += "_tarnbeck() {\n";
  s += "    local -a commands\n";
  s += "    commands=(" + joined(names, zsh_describe_quoted) + ")\n\n";
  s += "    if (( CURRENT == 2 )); then\n";
  s += "        _describe 'command' commands\n";
  s += "        return\n";
  s += "    fi\n\n";
  // The words up to the cursor go to `_complete` as one argument; an empty answer gives no
  // candidate (not one empty one). compadd quotes what it inserts.
  s += "    # Dynamic subcommand completions\n";
  s += "    local -a completions\n";
  s += "    completions=(\"${(@f)$(tarnbeck _complete -- \"${(j: :)words[2,CURRENT]}\" "
       "2>/dev/null)}\")\n";
  s += "    completions=(${completions:#})\n";
  s += "    if (( $#completions )); then\n";
  s += "        compadd -a completions\n";
  s += "    fi\n";
  s += "}\n";
  s += "_tarnbeck \"$@\"\n";
  return s;
}

std::string fish_script(const std::vector<std::string>& names) {
  std::string s;
  s += "# tarnbeck fish completion (dynamic from discovery schema)\n";
  s += "complete -c tarnbeck -e\n";
  // fish expands the text given to -a again each time it completes, so the names are printed by
  // a function: what a command substitution prints is taken as it is, never evaluated.
  s += "function __tarnbeck_commands\n";
  s += "    printf '%s\\n'";
  for (const auto& n : names) s += " " + fish_quoted(n);
  s += "\nend\n";
  s += "complete -c tarnbeck -n '__fish_use_subcommand' -a '(__tarnbeck_commands)'\n";
  // After the command word: the words before the cursor and the one being typed, without the
  // program name, as one argument; local files are offered beside the candidates.
  s += "complete -c tarnbeck -n 'not __fish_use_subcommand' -a '(tarnbeck _complete -- "
       "(string join \" \" (commandline -cop)[2..-1] (commandline -ct)) 2>/dev/null)'\n";
  return s;
}

const nlohmann::json* text_member(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  if (text.empty() || is_space(text.back())) words.emplace_back();
  return words;
}

const ResourceDef* find_resource(const DiscoverySchema* schema, std::string_view name) {
  if (schema == nullptr) return nullptr;
  auto it = schema->resources.find(std::string(name));
  return it == schema->resources.end() ? nullptr : &it->second;
}

// Listing entries under "<prefix>/<dir>/"; |head| is what stands before the directory. A name
// holding "/" would stand for a deeper path, one holding a line break for several candidates:
// such a name (only a hostile or broken agent sends one) is left out.
void add_listing(std::vector<std::string>& out, const std::string& head, std::string_view dir,
                 std::string_view name_prefix, const std::vector<BrowseEntry>& entries) {
  for (const auto& e : entries) {
    if (!starts_with(e.name, name_prefix)) continue;
    if (e.name.find_first_of("/\n\r") != std::string::npos) continue;
    std::string c = dir.empty() ? fmt::format("{}/{}", head, e.name)
                                : fmt::format("{}/{}/{}", head, dir, e.name);
    if (e.is_dir) c += "/";
    out.push_back(std::move(c));
  }
}

// "<share>/<dir>/<prefix>" split into share, dir and prefix.
struct ShareWalk {
  std::string share;
  std::string dir;
  std::string prefix;
};
ShareWalk split_share_text(std::string_view text) {
  const auto slash = text.find('/');
  ShareWalk w{std::string(text.substr(0, slash)), "", ""};
  std::string_view rest = text.substr(slash + 1);
  const auto last = rest.rfind('/');
  if (last == std::string_view::npos) {
    w.prefix = std::string(rest);
  } else {
    w.dir = std::string(rest.substr(0, last));
    w.prefix = std::string(rest.substr(last + 1));
  }
  return w;
}

void complete_path_word(std::vector<std::string>& out, const std::string& word,
                        const std::vector<nlohmann::json>& cache, const ShareBrowsers& browsers) {
  if (word.starts_with(':')) {
    const std::string_view text = std::string_view(word).substr(1);
    if (text.find('/') == std::string_view::npos) {
      std::set<std::string> seen;
      for (const auto& entry : cache) {
        auto shares = entry.is_object() ? entry.find("shares") : entry.end();
        if (!entry.is_object() || shares == entry.end() || !shares->is_array()) continue;
        for (const auto& s : *shares) {
          if (!s.is_string()) continue;
          const auto& name = s.get_ref<const std::string&>();
          if (starts_with(name, text) && seen.insert(name).second) out.push_back(":" + name + "/");
        }
      }
      return;
    }
    const ShareWalk w = split_share_text(text);
    if (browsers.agent == nullptr) return;
    if (auto entries = browsers.agent->browse_via_daemon(w.share, w.dir)) {
      add_listing(out, ":" + w.share, w.dir, w.prefix, *entries);
    }
    return;
  }
  const auto colon = word.find(':');
  if (colon != std::string::npos && colon >= 2) {
    const std::string endpoint = word.substr(0, colon);
    const std::string_view text = std::string_view(word).substr(colon + 1);
    if (text.find('/') == std::string_view::npos) {
      for (const auto& entry : cache) {
        const auto* name = text_member(entry, "name");
        if (name == nullptr || name->get_ref<const std::string&>() != endpoint) continue;
        auto shares = entry.find("shares");
        if (shares == entry.end() || !shares->is_array()) continue;
        for (const auto& s : *shares) {
          if (s.is_string() && starts_with(s.get_ref<const std::string&>(), text)) {
            out.push_back(fmt::format("{}:{}/", endpoint, s.get_ref<const std::string&>()));
          }
        }
        break;
      }
      return;
    }
    const ShareWalk w = split_share_text(text);
    // The local agent serves only this machine's shares: asked for another endpoint's path it
    // would list a share of the same name here.
    std::optional<std::vector<BrowseEntry>> entries;
    if (browsers.agent != nullptr && endpoint == browsers.own_endpoint) {
      entries = browsers.agent->browse_via_daemon(w.share, w.dir);
    }
    if (!entries && browsers.remote) entries = browsers.remote(endpoint, w.share, w.dir);
    if (entries) add_listing(out, endpoint + ":" + w.share, w.dir, w.prefix, *entries);
    return;
  }
  if (colon != std::string::npos || word.find('/') != std::string::npos || word.starts_with('-')) {
    return;
  }
  for (const auto& entry : cache) {
    const auto* name = text_member(entry, "name");
    if (name != nullptr && starts_with(name->get_ref<const std::string&>(), word)) {
      out.push_back(name->get<std::string>() + ":");
    }
  }
}

// The command line's client with each request, connecting included, cut off after 2 s: the
// user waits at the prompt for every candidate.
std::optional<CliApiClient> completion_client(const config::LocationContext& ctx) {
  constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(2);
  CliApiClient client = build_api_client(ctx);
  auto http = cloud::HttpClient::create(cli_http_options(kLimit, kLimit));
  if (!http) return std::nullopt;
  client.http = std::move(*http);
  return client;
}

// One GET of the cloud API with the completion client.
Result<nlohmann::json> api_get_for_completion(const CliApiClient& client, const std::string& path) {
  return request_json(client, "GET", path, std::nullopt);
}

std::optional<nlohmann::json> answer_data(const Result<nlohmann::json>& answer) {
  if (!answer) return std::nullopt;
  const nlohmann::json* data = member(*answer, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  return *data;
}

// The browse request through the endpoint request relay, signed and sent once more when the
// organisation locks its endpoints: the listed entries, or none.
std::optional<std::vector<RemoteFileEntry>> endpoint_browse_for_completion(
    const config::LocationContext& ctx, const CliApiClient& client, const std::string& endpoint_id,
    const nlohmann::json& request) {
  constexpr char kProtocol[] = "/tarnbeck/browse/1.0.0";
  const std::string path = fmt::format("/api/endpoints/{}/request", percent_encode(endpoint_id));
  nlohmann::json body = {{"protocol", kProtocol}, {"request", request}};
  auto answer = send_cli_request(client, "POST", path, body);
  if (!answer) return std::nullopt;
  if (code_is(answer->body, "ENDPOINT_LOCK_REQUIRED") &&
      (answer->status < 200 || answer->status > 299)) {
    const auto token_text = load_automation_token(ctx);
    if (!token_text) return std::nullopt;
    auto token = parse_automation_token(*token_text);
    if (!token) return std::nullopt;
    body["epkAuth"] = sign_epk_request(*token, endpoint_id, kProtocol, request);
    answer = send_cli_request(client, "POST", path, body);
    if (!answer) return std::nullopt;
  }
  if (!check_api_response(answer->status, answer->body)) return std::nullopt;
  auto listed = entries_of_browse_answer(answer->body);
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

}  // namespace

std::optional<std::vector<BrowseEntry>> browse_for_completion(const config::LocationContext& ctx,
                                                              std::string_view endpoint,
                                                              std::string_view share,
                                                              std::string_view dir) {
  if (!has_user_token(ctx)) return std::nullopt;
  const auto client = completion_client(ctx);
  if (!client) return std::nullopt;
  const auto endpoints = answer_data(api_get_for_completion(*client, "/api/endpoints"));
  if (!endpoints) return std::nullopt;
  auto found = find_endpoint(*endpoints, endpoint);
  if (!found) return std::nullopt;
  const auto endpoint_id = text_of(**found, "id");
  if (!endpoint_id) return std::nullopt;
  const auto shares = answer_data(
      api_get_for_completion(*client, "/api/shares/endpoint/" + percent_encode(*endpoint_id)));
  if (!shares) return std::nullopt;
  const nlohmann::json* named = find_by_text(*shares, "name", share);
  const auto share_id = named != nullptr ? text_of(*named, "id") : std::nullopt;
  if (!share_id) return std::nullopt;
  const nlohmann::json request = {
      {"action", "list"}, {"shareId", *share_id}, {"path", std::string(dir)}};
  auto listed = endpoint_browse_for_completion(ctx, *client, *endpoint_id, request);
  if (!listed) return std::nullopt;
  std::vector<BrowseEntry> entries;
  for (auto& e : *listed) entries.push_back(BrowseEntry{std::move(e.name), e.folder, e.size});
  return entries;
}

std::vector<std::string> completion_command_names(const DiscoverySchema* schema) {
  std::vector<std::string> names = command_offer({}, nullptr).subcommands;
  if (schema != nullptr) {
    std::vector<std::string> resources;
    for (const auto& [name, resource] : schema->resources) resources.push_back(name);
    std::sort(resources.begin(), resources.end());
    names.insert(names.end(), resources.begin(), resources.end());
  }
  return names;
}

std::vector<std::string> top_level_command_names(const DiscoverySchema* schema) {
  std::vector<std::string> names = completion_command_names(schema);
  std::stable_sort(names.begin(), names.end());
  return names;
}

Result<std::string> completion_script(const std::optional<std::string>& shell,
                                      const DiscoverySchema* schema) {
  if (!shell) return Error(Errc::kInvalidInput, "Missing shell argument");
  const auto names = top_level_command_names(schema);
  if (*shell == "bash") return bash_script(names);
  if (*shell == "zsh") return zsh_script(names);
  if (*shell == "fish") return fish_script(names);
  return Error(Errc::kInvalidInput, "Unsupported shell: " + *shell);
}

Result<void> run_completions(const std::optional<std::string>& shell, const DiscoverySchema* schema,
                             const std::function<void(std::string_view)>& out) {
  EP_ASSIGN_OR_RETURN(std::string script, completion_script(shell, schema));
  out(script);
  return ok();
}

std::vector<nlohmann::json> load_completion_cache(const std::filesystem::path& config_dir) {
  auto text = platform::read_file(config_dir / kCompletionCacheName);
  if (!text) return {};
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  return value.get<std::vector<nlohmann::json>>();
}

std::vector<std::string> share_names_of_endpoint(const nlohmann::json& shares,
                                                 std::string_view endpoint_id) {
  std::vector<std::string> names;
  if (!shares.is_array()) return names;
  for (const auto& s : shares) {
    const auto* owner = text_member(s, "endpointId");
    const auto* share_name = text_member(s, "name");
    if (owner != nullptr && share_name != nullptr &&
        owner->get_ref<const std::string&>() == endpoint_id) {
      names.push_back(share_name->get<std::string>());
    }
  }
  return names;
}

void save_completion_cache(const std::filesystem::path& config_dir, const nlohmann::json& endpoints,
                           const std::optional<nlohmann::json>& shares) {
  if (!endpoints.is_array()) return;
  // Members in the order written: "name", then "shares".
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : endpoints) {
    const auto* name = text_member(e, "name");
    const auto* id = text_member(e, "id");
    if (name == nullptr || id == nullptr) continue;
    std::vector<std::string> names;
    if (shares) names = share_names_of_endpoint(*shares, id->get<std::string>());
    nlohmann::ordered_json entry;
    entry["name"] = name->get<std::string>();
    entry["shares"] = std::move(names);
    entries.push_back(std::move(entry));
  }
  std::string text;
  try {
    text = entries.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!platform::ensure_directory(config_dir, 0700)) return;
  (void)platform::write_file_atomically(config_dir / kCompletionCacheName, text, 0600);
}

std::vector<std::string> complete_words(std::string_view text, const DiscoverySchema* schema,
                                        const std::vector<nlohmann::json>& cache,
                                        const ShareBrowsers& browsers) {
  std::vector<std::string> out;
  const std::vector<std::string> words = split_words(text);
  const std::string& word = words.back();
  const std::size_t done = words.size() - 1;  // words before the one being completed
  if (done == 0 && word.find(':') == std::string::npos) {
    for (const auto& n : completion_command_names(schema)) {
      if (starts_with(n, word)) out.push_back(n);
    }
    return out;
  }
  // The command word: the first one that is not an option (global options may come first).
  const auto command_word = std::find_if(words.begin(), words.end() - 1,
                                         [](const std::string& w) { return !w.starts_with('-'); });
  const bool builtin =
      command_word != words.end() - 1 &&
      std::ranges::find(builtin_command_names(), *command_word) != builtin_command_names().end();
  if (const ResourceDef* r = done > 0 && !builtin ? find_resource(schema, words[0]) : nullptr) {
    if (done == 1) {
      for (const auto& [name, method] : r->methods) {
        if (starts_with(name, word)) out.push_back(name);
      }
      for (const auto& [name, sub] : r->subresources) {
        if (starts_with(name, word)) out.push_back(name);
      }
    } else if (done == 2) {
      if (auto sub = r->subresources.find(words[1]); sub != r->subresources.end()) {
        for (const auto& [name, method] : sub->second.methods) {
          if (starts_with(name, word)) out.push_back(name);
        }
      }
    }
    return out;
  }
  if (builtin) {
    const CommandOffer offer =
        command_offer(std::vector<std::string>(words.begin(), words.end() - 1), schema);
    if (word.starts_with('-')) {
      for (const auto& o : offer.options) {
        if (starts_with(o, word)) out.push_back(o);
      }
      return out;
    }
    for (const auto& sub : offer.subcommands) {
      if (starts_with(sub, word)) out.push_back(sub);
    }
    if (!offer.subcommands.empty() && !offer.takes_positionals) return out;
  }
  complete_path_word(out, word, cache, browsers);
  return out;
}

}  // namespace tarnbeck::cli
