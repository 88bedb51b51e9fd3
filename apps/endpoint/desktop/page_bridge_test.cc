#include "apps/endpoint/desktop/page_bridge.h"

#include <gtest/gtest.h>

namespace tarnbeck::desktop {
namespace {

TEST(PageBridgeTest, JsonStringLiterals) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"</script><b>", "\"</script><b>\""},
      {"TarnBeck を起動中...", "\"TarnBeck を起動中...\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string_literal(c.in), c.out) << c.in;
}

TEST(PageBridgeTest, ScriptsCarryTheWholeShellScript) {
  const std::string script(shell_script());
  EXPECT_TRUE(script.starts_with("(function installTarnBeckShell(global) {"));
  EXPECT_EQ(status_script("Waiting \"x\""),
            script + "\nwindow.TarnBeckShell.setStatus(\"Waiting \\\"x\\\"\");");
  EXPECT_EQ(status_script("Done", true),
            script + "\nwindow.TarnBeckShell.setStatus(\"Done\", true);");
  EXPECT_EQ(reconnect_script(), script + "\nwindow.TarnBeckShell.showReconnect();");
  std::string_view mime;
  EXPECT_EQ(app_asset("/shell.js", &mime), shell_script());
  EXPECT_EQ(mime, "text/javascript");
  EXPECT_EQ(app_asset("/index.html", &mime), start_page_html());
  EXPECT_EQ(mime, "text/html");
  EXPECT_TRUE(app_asset("/../etc/passwd", &mime).empty());
  EXPECT_NE(start_page_html().find("<p id=\"status\">Starting TarnBeck...</p>"),
            std::string_view::npos);
}

TEST(PageBridgeTest, OnlyTheAgentsExactOriginAndOwnPagesAreTrusted) {
  EXPECT_EQ(agent_url(9090), "http://127.0.0.1:9090");
  struct Case {
    const char* uri;
    NavigationDecision decision;
    bool may_quit;
  };
  using D = NavigationDecision;
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9090", D::kLoadInWindow, true},
      {"http://127.0.0.1:9090/", D::kLoadInWindow, true},
      {"http://127.0.0.1:9090/shares?x=1#top", D::kLoadInWindow, true},
      {"tarnbeck://app/index.html", D::kLoadInWindow, true},
      {"http://127.0.0.1:90901/", D::kOpenInBrowser, false},
      {"http://127.0.0.1:9091/", D::kOpenInBrowser, false},
      // "localhost" may be another user's listener on "[::1]".
      {"http://localhost:9090/", D::kOpenInBrowser, false},
      {"http://[::1]:9090/", D::kOpenInBrowser, false},
      {"http://127.0.0.1:9090.evil.example/", D::kOpenInBrowser, false},
      {"http://127.0.0.1:9090@evil.example/", D::kOpenInBrowser, false},
      {"https://127.0.0.1:9090/", D::kOpenInBrowser, false},
      {"https://example.com/help", D::kOpenInBrowser, false},
      {"mailto:help@example.com", D::kOpenInBrowser, false},
      {"tel:+15551234", D::kOpenInBrowser, false},
      {"tarnbeck://apps/index.html", D::kRefuse, false},
      {"file:///etc/passwd", D::kRefuse, false},
      {"javascript:alert(1)", D::kRefuse, false},
      {"about:blank", D::kLoadInWindow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri, 9090), c.decision) << c.uri;
    EXPECT_EQ(may_send_quit(c.uri, 9090), c.may_quit) << c.uri;
  }
}

}  // namespace
}  // namespace tarnbeck::desktop
