// tarnbeck-desktop: the desktop program.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/endpoint/desktop/desktop_app.h"
#include "apps/endpoint/desktop/find_cli.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/version.h"
#include "core/config/web_port_file.h"

#if defined(__SANITIZE_ADDRESS__)
// GTK, fontconfig and WebKit keep caches for the life of the process that the leak checker would
// report at every exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

constexpr char kHelp[] =
    "TarnBeck Desktop: the agent's web interface in a window, with a tray icon.\n"
    "\n"
    "Usage: tarnbeck-desktop [--background]\n"
    "\n"
    "Options:\n"
    "      --background  Start with the window hidden (the tray icon shows it)\n"
    "  -h, --help        Print this help and exit\n"
    "  -V, --version     Print the version and exit\n";

// The program: help and version, the log output, the agent's port and the command-line
// program, then the application's event loop. Returns the exit code.
int run_desktop(int argc, char** argv) {
  using namespace tarnbeck;
  // Help and version are answered before anything else, without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("tarnbeck-desktop %.*s (%.*s)\n", int(version().size()), version().data(),
                  int(build_id().size()), build_id().data());
      return 0;
    }
  }
  LogOutput output;
  output.color = LogColor::kUnlessNoColor;
  output.show_target = false;
  if (auto installed = install_log_output(output); !installed) {
    std::fprintf(stderr, "tarnbeck-desktop: could not install the log output: %s\n",
                 installed.error().to_string().c_str());
    return 101;
  }
  (void)set_log_filter("info");

  desktop::SetupContext context;
  context.port = config::agent_web_port(config::LocationContext::from_process());
  context.cli = desktop::find_cli();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) context.background = true;
  }
  EP_LOG_INFO("tarnbeck_desktop", "Starting TarnBeck Desktop (agent port: {}, cli: {})",
              context.port,
              context.cli ? utf8_lossy(context.cli->string()) : std::string("not found"));
  return desktop::run_desktop_app(std::move(context), argc, argv);
}

}  // namespace

int main(int argc, char** argv) { return run_desktop(argc, argv); }
