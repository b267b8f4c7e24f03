#pragma once
// A few archive listings kept by the archive's SHA-256: a listing is a pure function
// of the archive's bytes, so the same archive checked again (staging, then every
// launch) is not decompressed and hashed again. Safe from any thread.

#include <memory>
#include <string>

#include "plugins/package_archive.h"

namespace plugins {

// The listings kept at most (the newest ones).
inline constexpr size_t kKeptListings = 8;

// The listing of `archive`, whose SHA-256 the caller has already checked to be
// `archiveSha256`: from the cache, else made now and kept.
std::shared_ptr<const Listing> listingFor(const std::string& archive, const std::string& archiveSha256);

}  // namespace plugins
