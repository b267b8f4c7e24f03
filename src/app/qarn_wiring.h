#pragma once
// The QARN store joined to the rest of the process: its dispatcher rows, the kvn
// scheme's QARN paths and pending list, the media route on the bridge's port, and the
// registration of files chosen in an open panel.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "bridge/dispatcher.h"
#include "qarn/qarn_http.h"
#include "webui/scheme_handler.h"

// The QARN scheme tasks: "__qarn_video__/" and "__qarn_source__/" requests of the kvn
// scheme answered with the store's answers; streamed bodies go through the task's sink
// and stop when the web view stops the task.
class KVNQarnSchemeTasks {
 public:
  explicit KVNQarnSchemeTasks(KVNQarnVirtualMediaStore& store) : store_(store) {}
  ~KVNQarnSchemeTasks();  // cancels the running streams and waits for them

  // Answers the task from now on (`path` without its leading "/").
  void start(const std::shared_ptr<KVNSchemeTask>& task, const std::string& path);
  // Stops the task's stream at once, without waiting for it (the web view's thread
  // may be the one its writes wait for).
  void stop(const std::shared_ptr<KVNSchemeTask>& task);
  size_t running();

 private:
  struct Running {
    std::shared_ptr<KVNQarnBodyStream> stream;
    std::shared_ptr<KVNSchemeBodySink> sink;
  };
  // Shared with the streams' callbacks, which may still run while the tasks object goes.
  struct Table {
    std::mutex lock;
    std::map<const KVNSchemeTask*, Running> running;  // guarded
    // Takes the task's entry out (an empty entry when there is none).
    Running take(const KVNSchemeTask* task);
  };
  static void endElsewhere(Running r);

  KVNQarnVirtualMediaStore& store_;
  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// Adds the QARN rows to the dispatcher and installs the kvn scheme's QARN hooks.
void KVNWireQarn(BridgeDispatcher& dispatcher);
// The media route and the store's port into the delegate's ports.
void KVNAddQarnPorts(AppDelegatePorts& ports);
// Registers files and folders as chosen in an open panel (relative paths are taken
// from the working folder).
void KVNRegisterSelectedFiles(const std::vector<std::string>& paths);
