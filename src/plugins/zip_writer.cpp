/*
 * Builds a one-entry zip archive in memory. An empty buffer source is opened as an archive, the
 * data is added and deflated under the name, and zip_close writes the archive into that kept
 * source, which is then read back whole into a string. Any libzip failure gives nullopt, and the
 * source and error are freed on every path.
 */
#include "plugins/zip_writer.h"

#include <zip.h>

namespace plugins {

std::optional<std::string> buildSingleEntryZip(const std::string& name, const std::string& data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) {
    zip_error_fini(&err);
    return std::nullopt;
  }
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(out);
  std::optional<std::string> result;
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za) {
    bool ok = false;
    // With freep 0 the entry source refers to `data` without owning it, so `data` must outlive
    // zip_close, which is what reads it.
    zip_source_t* entry = zip_source_buffer(za, data.data(), data.size(), 0);
    if (entry) {
      zip_int64_t idx = zip_file_add(za, name.c_str(), entry, ZIP_FL_ENC_UTF_8);
      // A source that zip_file_add rejected still belongs to the caller; once it is added, the
      // archive owns it.
      if (idx < 0) zip_source_free(entry);
      else ok = zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) == 0;
    }
    if (ok && zip_close(za) == 0) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && zip_source_open(out) == 0) {
        std::string bytes(static_cast<size_t>(st.size), '\0');
        zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
        zip_source_close(out);
        if (n >= 0 && static_cast<uint64_t>(n) == st.size) result = std::move(bytes);
      }
    } else {
      // Reached when adding or zip_close failed; the archive is still open either way and is
      // discarded.
      zip_discard(za);
    }
  }
  zip_source_free(out);
  zip_error_fini(&err);
  return result;
}

}  // namespace plugins
