#pragma once
// Internal to the supervisor and the stdio protocol: the registry entries, the
// registry mutex and the callback slots.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/unique_fd.h"
#include "plugins/launch.h"
#include "plugins/supervisor.h"

namespace plugins::detail {

struct Entry {
  PluginRecord record;
  kvn::UniqueFd pidfd;         // of record.process.pid while it is not reaped
  bool reaped = false;         // record.process.pid has been waited for; never signal it again
  kvn::UniqueFd wakeFd;        // eventfd written once when the entry is stopped
  kvn::UniqueFd readerWakeFd;  // eventfd that ends the current reader thread
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  StateSink stateSink;
  PublisherStateSink publisherStateSink;
  GenerationSink generationSink;
  SessionCloser sessionCloser;
  StdioPublishHandler stdioPublishHandler;
};

// Made while the program loads; never destroyed.
Registry& registry();

// Entry that is present and not stopping, else nullptr. Registry mutex held.
Entry* liveEntry(Registry& r, const std::string& pluginId);

// An eventfd (close-on-exec); empty on failure. signalFd writes to it.
kvn::UniqueFd makeWakeFd();
void signalFd(int fd);

// write(2) that never raises SIGPIPE in this thread.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size);

// Starts the reader thread of a stdio entry (registry mutex held).
void startReader(Entry& entry, const std::string& pluginId);

}  // namespace plugins::detail
