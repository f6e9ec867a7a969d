/*
 * Runs two static text checks of the upgrader against tables of inputs and expected verdicts, one
 * for version texts and one for repository URLs.
 */
#include "tools/bosun/upgrader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Slashes, spaces, quotes and shell characters fail, and so do a leading dot or dash and two dots
// in a row. A text of 64 characters passes, one of 65 fails.
TEST(Upgrader, AcceptsOnlyPlainVersionTexts) {
  const struct {
    std::string version;
    bool plain;
  } cases[] = {
      {"1.0.3", true},       {"2.10.0-rc1", true},   {"v1", true},
      {"", false},           {"1.0 3", false},       {"1.0&3", false},
      {"1.0\"3", false},     {"1.0/3", false},       {"1.0\\3", false},
      {"../1.0.3", false},   {"1..3", false},        {"-1.0.3", false},
      {".1", false},         {"1.0.3;id", false},    {"1.0.3\n", false},
      {"1.0.3$x", false},    {std::string(64, '1'), true},
      {std::string(65, '1'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(agent::Upgrader::IsPlainVersion(c.version), c.plain);
  }
}

// The scheme matches in either case, must stand at the start and needs something after it.
TEST(Upgrader, TakesPackagesOnlyFromHttpsRepositories) {
  const struct {
    std::string url;
    bool https;
  } cases[] = {
      {"https://repo.example/agent", true}, {"HTTPS://repo.example/", true},
      {"http://repo.example/agent", false}, {"ftp://repo.example/", false},
      {"https://", false},                  {"repo.example/https://x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(agent::Upgrader::IsHttpsUrl(c.url), c.https);
  }
}

}  // namespace
