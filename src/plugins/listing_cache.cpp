#include "plugins/listing_cache.h"

#include <mutex>
#include <utility>
#include <vector>

namespace plugins {

namespace {

std::mutex gListingLock;
std::vector<std::pair<std::string, std::shared_ptr<const Listing>>> gListings;  // newest last

}  // namespace

std::shared_ptr<const Listing> listingFor(const std::string& archive, const std::string& archiveSha256) {
  {
    std::lock_guard<std::mutex> lk(gListingLock);
    for (const auto& [sha, listing] : gListings)
      if (sha == archiveSha256) return listing;
  }
  // Listed without the lock: two threads listing the same new archive both keep a copy,
  // which costs memory for a moment and nothing else.
  auto listing = std::make_shared<const Listing>(listArchive(archive));
  std::lock_guard<std::mutex> lk(gListingLock);
  gListings.emplace_back(archiveSha256, listing);
  if (gListings.size() > kKeptListings) gListings.erase(gListings.begin());
  return listing;
}

}  // namespace plugins
