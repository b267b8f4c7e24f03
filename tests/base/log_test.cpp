// Secrets in log lines: ids and media tokens are written by their prefix only.

#include <gtest/gtest.h>

#include "base/log.h"

// A token after __qarn_video__/ or __qarn_source__/ is cut to its first eight characters, with
// query and fragment kept. A short or empty token and other paths are left as they are.
TEST(LogSecrets, MediaTokensInUrlsAndPathsKeepOnlyTheirPrefix) {
  const std::string token = "6F1C0B7E-2A4D-4E55-9C1A-0D3F5B7A9E21";
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"http://127.0.0.1:47123/__qarn_video__/" + token, "http://127.0.0.1:47123/__qarn_video__/6F1C0B7E"},
      {"kvn://app.test/__qarn_source__/" + token + "?start=0", "kvn://app.test/__qarn_source__/6F1C0B7E?start=0"},
      {"/__qarn_video__/" + token + "/__qarn_source__/" + token + "#t",
       "/__qarn_video__/6F1C0B7E/__qarn_source__/6F1C0B7E#t"},
      {"/__qarn_video__/abc", "/__qarn_video__/abc"},
      {"/__qarn_video__/", "/__qarn_video__/"},
      {"/home/u/laps/onboard.mp4", "/home/u/laps/onboard.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(KVNLogWithoutMediaTokens(c.text), c.logged) << c.text;
  EXPECT_EQ(KVNLogId(token), "6F1C0B7E");
  // An id no longer than the prefix is returned whole.
  EXPECT_EQ(KVNLogId("short"), "short");
}
