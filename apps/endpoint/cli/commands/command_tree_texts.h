// OVERVIEW: the help texts of the command tree (about lines, long descriptions, after-help
// blocks and argument help), kept apart from the tree's construction in command_tree.cc.
#pragma once

namespace tarnbeck::cli::tree_texts {

inline constexpr char kRootAbout[] = "TarnBeck CLI — cross-region file transfer";
inline constexpr char kRootLong[] =
    "TarnBeck CLI moves files between approved shares on registered endpoint machines.\n"
    "\n"
    "`login` authorizes this terminal for account and control-plane operations. `pair` registers "
    "this machine as an endpoint, and `run` starts its local agent. These are separate steps: "
    "logging in does not pair or start the machine.";

inline constexpr char kRootAfterHelp[] =
    "Automation quick start:\n"
    "  1. Inspect identity and setup:  tarnbeck whoami --json\n"
    "  2. Discover exact names/IDs:    tarnbeck endpoint list --json\n"
    "                                tarnbeck share list --json\n"
    "  3. Address a share path as:     <endpoint>:<share>/<relative-path>\n"
    "  4. Prefer high-level workflows: cp, mv, ls, link publish, and sync create\n"
    "  5. Check asynchronous results:  tarnbeck transfer get <id> --json\n"
    "                                tarnbeck link status <id> --json\n"
    "                                tarnbeck sync runs <id> --json\n"
    "\n"
    "Endpoint and share names are case-sensitive and must match discovery output. Use --json for "
    "stable machine-readable output; piped output is JSON by default. --dry-run applies only to "
    "discovery-backed API commands, not cp/mv/rm/link/sync.\n"
    "\n"
    "Use `tarnbeck <command> --help` before a mutation. Do not bypass a confirmation prompt "
    "without explicit user approval. Discovery-backed command groups may be absent while offline "
    "until `tarnbeck discovery refresh` has populated the cache.";

inline constexpr char kLong_login[] =
    "Sign in this terminal with the device-code flow. This creates a user session for account, "
    "organization, endpoint, share, transfer, and other cloud management commands. It does not "
    "register this machine as an endpoint or start the local agent; use `tarnbeck pair` and "
    "`tarnbeck run` for those steps.";

inline constexpr char kLong_pair[] =
    "Register this machine as a TarnBeck endpoint and store its machine credential. Pairing is "
    "separate from terminal sign-in: `tarnbeck login` authorizes user-level cloud commands, while "
    "`tarnbeck pair` authorizes the local agent. After pairing, run `tarnbeck run` (or use the "
    "Desktop app) to keep the endpoint online.";

inline constexpr char kLong_unpair[] =
    "Revoke this endpoint's token with the cloud, stop the running daemon, and clear local "
    "credentials. Device keypairs are preserved so a later `tarnbeck pair` on the same machine "
    "reuses stable identity.\n"
    "\n"
    "Pass --local-only to skip the cloud revoke — used for reclaim when somebody else owns the "
    "cloud-side endpoint (e.g. LAN attacker paired first) and you only have shell access. The next "
    "pair from this machineId will transfer ownership server-side.";

inline constexpr char kLong_logout[] =
    "Revoke this terminal's user session with the cloud and remove the local user credentials "
    "(user_token / user_email). Machine pairing is not affected — use `tarnbeck unpair` to remove "
    "this device from your account.";

inline constexpr char kLong_cp[] =
    "Copy files between locations.\n"
    "\n"
    "Remote syntax: <endpoint>:<share>/<path> (scp-style)\n"
    "Local share:   :<share>/<path>  (this endpoint — just drop the name)\n"
    "\n"
    "Endpoint and share names must exactly match `tarnbeck endpoint list --json` and `tarnbeck "
    "share list --json`. Paths are relative to the share root. Endpoint-to-endpoint transfers "
    "require a signed-in terminal and online source and destination endpoints.\n"
    "\n"
    "Examples:\n"
    "  tarnbeck cp :TarnBeck/photos/img.jpg us:Backup/\n"
    "  tarnbeck cp de:TarnBeck/photos us:TarnBeck/backup/\n"
    "  tarnbeck cp ./local.bin us:TarnBeck/dest/\n"
    "  tarnbeck cp de:TarnBeck/file.bin /local/share/recv/\n"
    "\n"
    "Without arguments: interactive wizard";

inline constexpr char kLong_mv[] =
    "Move files between locations.\n"
    "\n"
    "Remote syntax: <endpoint>:<share>/<path> (scp-style)\n"
    "Local share:   :<share>/<path>  (this endpoint — just drop the name)\n"
    "\n"
    "Examples:\n"
    "  tarnbeck mv :TarnBeck/file.bin us:Archive/\n"
    "  tarnbeck mv ./local.bin us:TarnBeck/dest/\n"
    "  tarnbeck mv de:TarnBeck/file.bin us:TarnBeck/archive/\n"
    "  tarnbeck mv -r de:TarnBeck/photos us:TarnBeck/photos/\n"
    "\n"
    "The source is deleted only after the copy completes.";

inline constexpr char kLong_ls[] =
    "List a local directory or a folder inside an approved endpoint share.\n"
    "\n"
    "Remote syntax: <endpoint>:<share>/<relative-path>\n"
    "Discover exact endpoint and share names with `tarnbeck endpoint list --json` and `tarnbeck "
    "share list --json`.";

inline constexpr char kAfter_completions[] =
    "Endpoint and share names complete from a cache that `tarnbeck discovery refresh` fills\n"
    "while you are signed in: run it once after `tarnbeck login`, and again when endpoints or\n"
    "shares change. Folders inside a share are listed as you complete them, by this machine's\n"
    "agent for its own shares and through the cloud for another endpoint's.";

inline constexpr char kLong_link[] =
    "Create and manage share links from endpoint shares.\n"
    "\n"
    "Source syntax: <endpoint>:<share>/<path>\n"
    "\n"
    "`publish` is the normal workflow: it resolves exact endpoint/share names, asks the online "
    "source endpoint to upload the file, and waits briefly for readiness. Use `link status <id>` "
    "if it is still uploading. Folder publish is not currently supported.\n"
    "\n"
    "Examples:\n"
    "  tarnbeck link publish us:TarnBeck/report.pdf --name Q2-report\n"
    "  tarnbeck link status <link-id>\n"
    "  tarnbeck link list";

inline constexpr char kLong_service[] =
    "Manage the TarnBeck background service (supervisor + daemon lifecycle).\n"
    "\n"
    "`service run` runs the supervisor in the foreground and is what the Desktop app, systemd, and "
    "the Synology package spawn — it never opens the GUI. Use `tarnbeck run` for interactive "
    "setup; this namespace is the explicit, scriptable surface.";

inline constexpr char kLong_run[] =
    "Start TarnBeck for this platform.\n"
    "\n"
    "On macOS/Windows, this opens the native Desktop app; the app starts the supervisor and daemon "
    "internally.\n"
    "\n"
    "On Linux/server installs, this starts the supervisor in the background. Use `tarnbeck pair` "
    "for terminal pairing, or `tarnbeck run --with-web` to enable browser setup on "
    "http://127.0.0.1:9090.\n"
    "\n"
    "This is the per-platform entry point for interactive use. Service managers, the Desktop app, "
    "and the Synology package call `tarnbeck service run` (the foreground supervisor) directly; "
    "`--foreground` is kept as a compatibility alias.";

inline constexpr char kLong_sync[] =
    "Configure durable sync pairs between shares.\n"
    "\n"
    "For one-shot folder copies, use `tarnbeck cp -r <src> <dst>`.\n"
    "For durable replication, create a sync pair here. Prefer this high-level command over the "
    "discovery-backed `sync-pair` command.\n"
    "\n"
    "Source and destination use exact <endpoint>:<share> names with no subpath. Discover them with "
    "`tarnbeck share list --json`. Both shares must resolve to a compatible organization context.";

inline constexpr char kLong_set_context[] =
    "Persist a default org id used by scoped management commands (sync create, share create, "
    "...). Override per-command with --context <id|name>. Does not affect data-plane transfers.";

inline constexpr char kMachineHelp[] =
    "Machine-wide service mode: config/identity/slots in the all-users dir (ProgramData / "
    "/Library/Application Support / /var/lib).";
inline constexpr char kServiceWithWebHelp[] =
    "Enable the first-pair setup web UI (bare Linux servers).";
inline constexpr char kPathHelp[] = "<endpoint>:<share>/<path>";
inline constexpr char kSourceHelp[] =
    ":<share>/<path> (local), <endpoint>:<share>/<path> (remote), or a local path";
inline constexpr char kDestinationHelp[] = "<endpoint>:<share>/<path> or local path";
inline constexpr char kPairHelp[] = "<endpoint>:<share>";
inline constexpr char kSyncIdHelp[] = "Sync pair ID";
inline constexpr char kHelpCommandAbout[] =
    "Print this message or the help of the given subcommand(s)";

}  // namespace tarnbeck::cli::tree_texts
