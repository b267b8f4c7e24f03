#pragma once
// The file-open panel's type filter from a page's accept list (the accept attribute of
// a file input, or the page global "__KVN_FILE_PICKER_ACCEPT__").

#include <string>
#include <vector>

// The script that reads the accept list in the requesting page.
extern const char* const kKVNFilePickerAcceptScript;

struct FileAcceptFilter {
  bool anyType = false;                 // "*/*" was met: no filter at all
  std::vector<std::string> extensions;  // lower case, first-seen order, no duplicates
  // True when the panel allows only `extensions`.
  bool filtered() const { return !anyType && !extensions.empty(); }
};

// Splits at ",", trims, lower-cases; ".ext" tokens give their (last) extension, MIME
// tokens give the extensions of the accept table, unknown tokens nothing.
FileAcceptFilter KVNParseFileAccept(const std::string& accept);

// The extensions of one MIME token of the accept table (empty when not in the table).
std::vector<std::string> KVNExtensionsForAcceptType(const std::string& mime);
