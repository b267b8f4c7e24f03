/*
 * Checks how KVNParseFileAccept reduces an accept string to a filter: whether it filters, whether
 * a wildcard type was present, and the ordered list of extensions. It also checks the order in
 * which the picker script looks for the accept value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webui/file_accept.h"

TEST(FileAccept, AcceptListsToPanelFilters) {
  using V = std::vector<std::string>;
  struct Case {
    const char* accept;
    bool filtered;
    V extensions;
  };
  const Case cases[] = {
      {".CSV, image/*", true, V{"csv", "png", "jpg", "jpeg", "webp", "gif"}},
      {".tar.gz", true, V{"gz"}},
      {"video/mp4,*/*", false, V{"mp4", "m4v"}},
      {"*/*, .csv", false, V{}},
      {"application/x-unknown", false, V{}},
      {"", false, V{}},
      {" , ,", false, V{}},
      {" Video/QuickTime \n, image/jpeg, .JPG, image/*", true, V{"mov", "jpg", "jpeg", "png", "webp", "gif"}},
      {"application/json,.json", true, V{"json"}},
      {".", false, V{}},
      {"video/*", true, V{"mp4", "mov", "m4v", "webm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const FileAcceptFilter f = KVNParseFileAccept(c.accept);
    EXPECT_EQ(f.filtered(), c.filtered);
    if (!f.anyType) {
      EXPECT_EQ(f.extensions, c.extensions);
    }
  }
  EXPECT_TRUE(KVNParseFileAccept("video/mp4,*/*").anyType);
}

TEST(FileAccept, ScriptPrefersThePageGlobal) {
  const std::string script = kKVNFilePickerAcceptScript;
  // If the global name were absent, find would return npos and this check would fail.
  EXPECT_LT(script.find("__KVN_FILE_PICKER_ACCEPT__"), script.find("document.activeElement"));
  EXPECT_EQ(KVNExtensionsForAcceptType("image/gif"), std::vector<std::string>{"gif"});
  EXPECT_TRUE(KVNExtensionsForAcceptType("text/csv").empty());
}
