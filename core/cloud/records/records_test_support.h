// Test helpers: read a document as a record and compare the outcome with a table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::cloud::testing {

// "<debug form>" for a successful read, "error: <text>" for a refused one.
template <class T>
std::string outcome(std::string_view text) {
  auto r = codec::read<T>(text);
  if (r) return codec::debug(*r);
  return "error: " + r.error().message;
}

using Reader = std::string (*)(std::string_view);

struct Case {
  Reader reader;
  std::string input;
  // "ok": any successful read; "error: ..." without " at line": position not compared;
  // anything else: the exact debug form.
  std::string expected;
};

inline std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got = c.reader(c.input);
    if (c.expected == "ok") {
      EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << c.input << " -> " << got;
      continue;
    }
    if (c.expected.find(" at line ") == std::string::npos) got = strip_position(got);
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

}  // namespace tarnbeck::cloud::testing
