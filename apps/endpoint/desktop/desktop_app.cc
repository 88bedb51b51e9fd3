/*
 * Runs the desktop program: one GTK application with a WebKit window, a tray menu and background
 * threads that start and watch the agent. The first launch builds the window hidden, then sets up
 * the tray and the threads and decides whether to show it; a later launch only passes its
 * arguments to the running instance. Worker threads get copies of what they need and reach the
 * widgets through post_to_ui. The window first loads the built-in start page, which shows status
 * texts, and moves to the agent's address once the agent has answered.
 */
#include "apps/endpoint/desktop/desktop_app.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "apps/endpoint/desktop/agent_service.h"
#include "apps/endpoint/desktop/agent_tasks.h"
#include "apps/endpoint/desktop/dialogs.h"
#include "apps/endpoint/desktop/page_bridge.h"
#include "apps/endpoint/desktop/shared_folder.h"
#include "apps/endpoint/desktop/status_probe.h"
#include "apps/endpoint/desktop/uninstall.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/config/endpoint_config.h"
#include "core/config/env.h"
#include "core/config/locations.h"
#include "platform/process.h"

namespace tarnbeck::desktop {

namespace {

constexpr char kLog[] = "tarnbeck_desktop";

// The program's one application. Created on the main thread before the event loop runs and
// never destroyed; its widgets are touched on the user-interface thread only.
struct DesktopApp {
  GtkApplication* gtk = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  GtkWidget* toggle_target = nullptr;
  SetupContext context;
  config::LocationContext locations;
  DialogTools tools;
  // Keeps the tray and the agent threads from being set up a second time.
  bool set_up = false;
  // Written and read on the user-interface thread only, so the worker threads that report a status
  // need no lock.
  std::string last_status;  // the latest start-up status text
  bool last_status_final = false;
};

// Set in run_desktop_app before the application runs; the handlers use it without a null check.
DesktopApp* g_app = nullptr;
// Shared between the window set-up and a later launch's hand-over: a launch that asks for the
// window while the set-up has not yet decided its visibility is never lost.
std::atomic<bool> setup_completed{false};
std::atomic<bool> show_requested{false};
// Cleared wherever the program quits; the health monitor reads it from its own thread and ends at
// its next check.
std::atomic<bool> g_running{true};

// Runs |fn| on the user-interface thread, after what is queued already.
void post_to_ui(std::function<void()> fn) {
  // GLib passes only a raw pointer, so the function moves to the heap. The destroy callback below
  // frees it, after the call or when the source is dropped without one.
  auto* heap = new std::function<void()>(std::move(fn));
  // A call from the thread that already owns the main context runs |fn| at once; calls from other
  // threads are queued and run in order.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void show_main_window() {
  if (g_app->window == nullptr) return;
  gtk_widget_show(g_app->window);
  gtk_window_present(GTK_WINDOW(g_app->window));
  gtk_window_deiconify(GTK_WINDOW(g_app->window));
}

void hide_main_window() {
  if (g_app->window != nullptr) gtk_widget_hide(g_app->window);
}

void toggle_main_window() {
  if (g_app->window == nullptr) return;
  if (gtk_widget_get_visible(g_app->window)) {
    hide_main_window();
  } else {
    show_main_window();
  }
}

void evaluate_in_page(std::string script) {
  post_to_ui([script = std::move(script)] {
    if (g_app->view == nullptr) return;
    webkit_web_view_evaluate_javascript(g_app->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// A status text evaluated while the start page is still loading finds no status line; the
// page gets the latest text again once it has loaded, so a final text is never lost. Each text
// is also logged, so a start-up that ends on the page can be read back from the log.
void set_page_status(const std::string& text, bool final) {
  EP_LOG_INFO(kLog, "Start-up status: {}", text);
  // Stored before the script is sent: if the start page finishes loading between the two steps,
  // on_load_changed already finds this text.
  post_to_ui([text, final] {
    g_app->last_status = text;
    g_app->last_status_final = final;
  });
  evaluate_in_page(status_script(text, final));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_app->last_status.empty()) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Only the program's own pages get the text again; the agent's page also ends its load here and
  // has no use for it.
  if (uri == nullptr || !is_app_page(uri)) return;
  evaluate_in_page(status_script(g_app->last_status, g_app->last_status_final));
}

void navigate_to_agent_ui(std::uint16_t port) {
  EP_LOG_INFO(kLog, "Navigating to agent web UI at port {}", port);
  // The address is built on the calling thread and moved into the closure, so nothing of the
  // caller has to outlive the call.
  post_to_ui([url = agent_url(port)] {
    if (g_app->view != nullptr) webkit_web_view_load_uri(g_app->view, url.c_str());
  });
}

void open_in_browser(const std::string& uri) {
  platform::SpawnOptions options;
  options.new_session = true;
  (void)platform::spawn_process("xdg-open", {uri}, options);
}

// For worker threads, such as the uninstall one: the application is told to quit on the
// user-interface thread.
void request_exit() {
  post_to_ui([] {
    g_running = false;
    g_application_quit(G_APPLICATION(g_app->gtk));
  });
}

// ---- the web view ----

void serve_app_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view mime;
  const std::string_view body = app_asset(path != nullptr ? path : "", &mime);
  // An empty body stands for an unknown path, so an asset that is itself empty would also be
  // answered with "no such page".
  if (body.empty()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream does not copy the bytes and gets no function to free them, so what app_asset
  // returns must stay valid until WebKit has read it.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  // The view need not end in a null byte, which the C call below relies on.
  const std::string mime_type(mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   mime_type.c_str());
  g_object_unref(stream);
}

// Returning TRUE tells WebKit the decision was made here; FALSE leaves other kinds, such as
// response checks, to its default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_c != nullptr ? uri_c : "";
  const NavigationDecision d = decide_navigation(uri, g_app->context.port);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      d == NavigationDecision::kLoadInWindow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link meant for a new window, or for another site: the user's browser, when the user
  // asked for it; anything else stays out of the window.
  const bool browser_scheme = d == NavigationDecision::kOpenInBrowser ||
                              (d == NavigationDecision::kLoadInWindow && uri.starts_with("http"));
  // A clicked link to the agent's own page that wants a new window is kLoadInWindow with an http
  // address, so it goes to the browser. The same link opened by a script without a click is
  // dropped, and so is a new window for one of the program's own pages, whose scheme is not http.
  if (browser_scheme && webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's one command, "quit_app", from the program's own pages or the agent's origin.
void dispatch_page_command(WebKitUserContentManager*, JSCValue*, gpointer) {
  const char* uri = g_app->view != nullptr ? webkit_web_view_get_uri(g_app->view) : nullptr;
  if (uri == nullptr || !may_send_quit(uri, g_app->context.port)) return;
  g_running = false;
  g_application_quit(G_APPLICATION(g_app->gtk));
}

// The main window's close handler.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // the close is prevented: the window only hides
}

// The user's languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) for the pages' navigator.language,
// also where the matching system locale is not installed.
void set_page_languages(WebKitWebContext* web_context) {
  std::vector<std::string> names;
  // GLib lists each locale with its simpler forms, ending in "C". For LANG=de_DE.UTF-8 that is
  // de_DE.UTF-8, de_DE, de and C, of which de_DE and de are kept.
  for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n) {
    const std::string name = *n;
    if (name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
    names.push_back(name);
  }
  // With no usable name WebKit keeps its own default.
  if (names.empty()) return;
  std::vector<const gchar*> list;
  // The pointers lead into |names|, which must not change any more from here on.
  for (const auto& n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web_context, list.data());
}

void create_main_window() {
  WebKitWebContext* web_context = webkit_web_context_get_default();
  set_page_languages(web_context);
  // Registered before the start page is loaded at the end of this function, since that page is
  // served through this scheme.
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, &serve_app_asset, nullptr,
                                         nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(content, "script-message-received::quit_app", G_CALLBACK(&dispatch_page_command),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "quit_app");
  g_app->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  // The view holds its own reference to the manager, so the one from its creation is given up.
  g_object_unref(content);
  g_signal_connect(g_app->view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(g_app->view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);

  // Belonging to the application, the window keeps it running even while hidden; this is what lets
  // the program live on after a close or a background start.
  g_app->window = gtk_application_window_new(g_app->gtk);
  GtkWindow* window = GTK_WINDOW(g_app->window);
  gtk_window_set_title(window, "TarnBeck");
  gtk_window_set_default_size(window, 1000, 700);
  GdkGeometry min{};
  min.min_width = 720;
  min.min_height = 480;
  gtk_window_set_geometry_hints(window, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_app->view));
  // Only the view is shown here. The window stays hidden until setup_main_window decides on it.
  gtk_widget_show(GTK_WIDGET(g_app->view));
  webkit_web_view_load_uri(g_app->view, kAppStartPage);
}

// ---- tray and actions ----

void start_uninstall() {
  // On a thread of its own, so that the steps and their dialogs do not stall the window. The tools
  // and locations are copied here, on the user-interface thread, and the program exits only when
  // the uninstall reports success.
  std::thread([tools = g_app->tools, locations = g_app->locations] {
    if (uninstall_from_tray(UninstallSteps::real(tools, locations))) request_exit();
  }).detach();
}

// |fn| travels as the signal's user data and is cast back before the call, so it must be a plain
// function or a lambda without captures.
void add_action(const char* name, void (*fn)()) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer fn) {
                     reinterpret_cast<void (*)()>(fn)();
                   }),
                   reinterpret_cast<gpointer>(fn));
  g_action_map_add_action(G_ACTION_MAP(g_app->gtk), G_ACTION(action));
  // The action map keeps its own reference.
  g_object_unref(action);
}

void add_actions() {
  add_action("show", &show_main_window);
  add_action("hide", &hide_main_window);
  add_action("uninstall", &start_uninstall);
  add_action(
      "quit", +[] {
        g_running = false;
        g_application_quit(G_APPLICATION(g_app->gtk));
      });
  add_action("toggle", &toggle_main_window);
}

GtkWidget* action_item(const char* label, const char* action) {
  GtkWidget* item = label != nullptr ? gtk_menu_item_new_with_label(label) : gtk_menu_item_new();
  // The item keeps only the pointer to the action's name, so the name must outlive it; string
  // literals do. Going through the action group gives the menu the same handlers that add_actions
  // registered.
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer action) {
                     g_action_group_activate_action(G_ACTION_GROUP(g_app->gtk),
                                                    static_cast<const char*>(action), nullptr);
                   }),
                   const_cast<char*>(action));
  return item;
}

Result<void> build_tray() {
  GtkWidget* menu = gtk_menu_new();
  const std::pair<const char*, const char*> items[] = {{"Show Window", "show"},
                                                       {"Hide Window", "hide"},
                                                       {"Uninstall TarnBeck\u2026", "uninstall"},
                                                       {"Quit", "quit"}};
  for (const auto& [label, action] : items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), action_item(label, action));
  }
  gtk_widget_show_all(menu);
  AppIndicator* tray = app_indicator_new("tarnbeck-desktop", "folder-remote",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray == nullptr) {
    // No indicator took the menu over, so it is destroyed here.
    gtk_widget_destroy(menu);
    return Error{Errc::kInternal, "the indicator could not be created"};
  }
  app_indicator_set_title(tray, "TarnBeck Agent");
  app_indicator_set_menu(tray, GTK_MENU(menu));
  // An indicator delivers no left click; its secondary activation toggles the window instead.
  g_app->toggle_target = action_item(nullptr, "toggle");
  g_object_ref_sink(g_app->toggle_target);
  gtk_widget_show(g_app->toggle_target);
  app_indicator_set_secondary_activate_target(tray, g_app->toggle_target);
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  g_app->tray = tray;
  return ok();
}

// ---- the agent tasks ----

AgentTaskHooks task_hooks(const SetupContext& c, const DialogTools& tools) {
  AgentTaskHooks h;
  const std::uint16_t port = c.port;
  // The window loads the address only once the server there proves it is this agent; another
  // program on the port gets a line on the start page instead.
  auto held_shown = std::make_shared<std::atomic<bool>>(false);
  h.status_ok = [port, held_shown] {
    const WebPortCheck check = check_web_port(agent::pipe::pipe_socket_path(), port);
    if (check == WebPortCheck::kOtherProgram) {
      // Only the change from false to true reports. Two checks that find another program give one
      // line, and a check with no clear answer in between does not reset that; once this agent has
      // answered, a new occupation is reported again.
      if (!held_shown->exchange(true)) {
        EP_LOG_WARN(kLog, "Port {} is held by another program, not this TarnBeck agent", port);
        set_page_status(fmt::format("Port {} is held by another program, not TarnBeck. Stop that "
                                    "program or set web_port in config.toml to a free port.",
                                    port),
                        false);
      }
      return false;
    }
    if (check == WebPortCheck::kThisAgent) held_shown->store(false);
    return check == WebPortCheck::kThisAgent;
  };
  h.sleep_ms = [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  h.set_page_status = [](const std::string& text, bool final) { set_page_status(text, final); };
  h.navigate_to_agent_ui = [port] { navigate_to_agent_ui(port); };
  h.show_reconnect = [] { evaluate_in_page(reconnect_script()); };
  h.service_installed = [unit = service_unit_path(config::process_env())] {
    return agent_service_installed(unit);
  };
  h.ask_install = [tools]() -> std::optional<bool> {
    const BoxAnswer answer = ask_question(tools, kInstallQuestion);
    // Kept apart from No, so that the start-up can end with a text saying the question was not
    // shown.
    if (answer == BoxAnswer::kNotShown) return std::nullopt;
    return answer == BoxAnswer::kYes;
  };
  h.install_service = [tools, cli = c.cli, exe = g_app->locations.executable] {
    return cli && offer_service_install(tools, *cli, exe, config::kBuiltinApiUrl);
  };
  h.spawn_supervisor = [cli = c.cli]() -> Result<void> {
    // Reported as an error rather than skipped, so the start page can show why the supervisor did
    // not start.
    if (!cli) return Error{Errc::kNotFound, "the tarnbeck CLI was not found"};
    return start_dev_supervisor(*cli);
  };
  return h;
}

void setup_main_window() {
  g_app->set_up = true;
  // Detached, so slow file work does not delay the window.
  std::thread([locations = g_app->locations] { ensure_shared_folder(locations); }).detach();
  if (auto tray = build_tray(); !tray) {
    // A missing tray does not end the program: the window still works, and launching the program
    // again brings it back when hidden.
    EP_LOG_ERROR(kLog, "Failed to create system tray: {}", tray.error().to_string());
  }
  if (g_app->window != nullptr) {
    g_signal_connect(g_app->window, "delete-event", G_CALLBACK(&hide_on_close), nullptr);
    if (config::env_text(config::process_env(), "TARNBECK_OPEN_DEVTOOLS")) {
      WebKitSettings* settings = webkit_web_view_get_settings(g_app->view);
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(g_app->view));
    }
  }
  const SetupContext& c = g_app->context;
  const AgentTaskHooks hooks = task_hooks(c, g_app->tools);
  const bool spawn_supervisor =
      config::env_text(config::process_env(), "TARNBECK_DESKTOP_SPAWN_SUPERVISOR").has_value();
  const std::string supervisor_log = (config::machine_config_dir() / "supervisor.log").string();
  // Both threads start right away and run side by side. The first ends with the start-up; the
  // second waits out its first delay and then watches until g_running is false.
  std::thread([hooks, timings = c.timings, spawn_supervisor, cli_found = c.cli.has_value(),
               supervisor_log] {
    connect_to_agent(hooks, timings, spawn_supervisor, cli_found, supervisor_log);
  }).detach();
  std::thread([hooks, timings = c.timings] {
    monitor_agent_health(hooks, timings, [] { return g_running.load(); });
  }).detach();
  // Set before show_requested is read, while on_second_instance writes the request first and reads
  // this flag second. Whichever side comes later sees the other's value; with either order
  // swapped, a request could fall between the two and the window stay hidden.
  setup_completed = true;
  if (!c.background) {
    show_main_window();
  } else if (show_requested.exchange(false)) {
    show_main_window();
  }
}

void on_second_instance(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // A repeated background start, for example at login, must not bring up the window of the
    // running instance.
    if (a == "--background") return;
  }
  show_requested = true;
  if (!setup_completed) return;
  post_to_ui(&show_main_window);
}

// GLib emits this once, in the instance that becomes the primary one and before its command line
// is handled. A launch that hands over to a running instance creates no window.
void on_startup(GApplication*, gpointer) {
  add_actions();
  create_main_window();
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  // Not remote means this process's own launch, which finishes the set-up; a remote one comes from
  // a later launch, whose arguments are examined below.
  if (!g_application_command_line_get_is_remote(command_line)) {
    if (!g_app->set_up) setup_main_window();
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  // Copied because g_strfreev frees the array together with its strings.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  on_second_instance(args);
  return 0;
}

// Records of GLib, GTK, the indicator and WebKit go into the program's own log, as its own lines
// do and under the same filter: nothing on standard error, and debug records never.
GLogWriterOutput write_library_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                      gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    // A field without a value would make the string views below read from null.
    if (fields[i].value == nullptr) continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    // A negative length marks text ending in a null byte; otherwise exactly |length| bytes belong
    // to the value and no end mark may be expected.
    const std::string_view value = fields[i].length < 0
                                       ? std::string_view(text)
                                       : std::string_view(text, std::size_t(fields[i].length));
    if (std::string_view(fields[i].key) == "MESSAGE") message = value;
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = value;
  }
  LogLevel level = LogLevel::kDebug;
  // The most severe bit decides, since |flags| can carry further bits beside the level. Anything
  // not matched stays a debug record.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    level = LogLevel::kError;
  } else if ((flags & G_LOG_LEVEL_WARNING) != 0) {
    level = LogLevel::kWarn;
  } else if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    level = LogLevel::kInfo;
  }
  // Asked before the line is built, so filtered records cost no formatting. They still count as
  // handled.
  if (!log_enabled(kLog, level)) return G_LOG_WRITER_HANDLED;
  // Library messages may hold bytes that are not valid UTF-8, such as file names; these are
  // replaced before they reach the log.
  const std::string line =
      domain.empty() ? utf8_lossy(message) : utf8_lossy(fmt::format("{}: {}", domain, message));
  log_message(kLog, level, line);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int run_desktop_app(SetupContext context, int argc, char** argv) {
  // Installed before GTK starts, so that records from its initialisation already go to the
  // program's log.
  g_log_set_writer_func(&write_library_record, nullptr, nullptr);
  // The toolkit sees the program's name alone: its own options (display, class, modules, the
  // application service) are not this program's, whose arguments other than --background are
  // ignored. --background still goes on to the running instance when this one hands over.
  static char fallback_name[] = "tarnbeck-desktop";
  static char background_flag[] = "--background";
  char* name = argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name;
  char* toolkit_args[] = {name, nullptr};
  int toolkit_argc = 1;
  char** toolkit_argv = toolkit_args;
  // With --background this is the name, the flag and the closing null, counted as 2; without it
  // the name and two nulls, counted as 1.
  char* run_args[] = {name, context.background ? background_flag : nullptr, nullptr};
  const int run_argc = context.background ? 2 : 1;
  // Checked before anything is created, so a session without a display ends with one line on
  // standard error and exit code 101.
  if (!gtk_init_check(&toolkit_argc, &toolkit_argv)) {
    std::fprintf(stderr, "tarnbeck-desktop: cannot open the display\n");
    return 101;
  }
  g_app = new DesktopApp;
  g_app->context = std::move(context);
  g_app->locations = config::LocationContext::from_process();
  g_app->gtk = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(g_app->gtk, "startup", G_CALLBACK(&on_startup), nullptr);
  // Both handlers have to be connected before the application runs, because startup and the first
  // command line are delivered from within that call.
  g_signal_connect(g_app->gtk, "command-line", G_CALLBACK(&on_command_line), nullptr);
  return g_application_run(G_APPLICATION(g_app->gtk), run_argc, run_args);
}

}  // namespace tarnbeck::desktop
