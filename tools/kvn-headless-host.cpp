// kvn-headless-host: the application without windows, for integration tests and
// benchmarks. It starts the bridge and every subsystem exactly as the application
// does, prints one line {"port":P,"token":"T"} on standard output when the listener is
// ready (after it only the answers to calls below go to standard output: other output
// is sent to standard error), logs on standard error, and terminates like the application on SIGTERM or
// when its standard input closes (SIGINT too, for `make run`).
//
//   kvn-headless-host --resources DIR [--select PATH ...]
//
// Every --select PATH (a file or a folder) is registered with the QARN store as if the
// user had chosen it in the open panel, before the ready line.
//
// Standard input carries native-module calls, one JSON line each, answered with one
// line each on standard output after the ready line, as the JavaScript application
// would see them (see app/native_call_line.h):
//   {"id":N,"call":"checkAndInstallWebOta"|"clearWebOta"|"getWebDistInfo","args":[...]}
//   -> {"id":N,"resolve":VALUE} or {"id":N,"reject":{"code":C,"message":M}}
//
// HOME and the XDG folders come from the environment.

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "app/native_call_line.h"
#include "app/native_module.h"
#include "app/qarn_wiring.h"
#include "app/wiring.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/settings.h"

namespace {

// Exit statuses: a wrong command line, and a start that failed before the loop ran.
constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

GMainLoop* gLoop = nullptr;
guint gSignalSource = 0;
guint gInterruptSource = 0;
guint gStdinSource = 0;
int gReadyFd = -1;  // the original standard output
// Guards writes to gReadyFd: answers come from any thread, and none after it closed.
std::mutex gOutLock;
bool gOutClosed = false;

void writeOutLine(const std::string& text) {
  const std::string line = text + "\n";
  std::lock_guard<std::mutex> lk(gOutLock);
  if (gOutClosed) return;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(gReadyFd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void closeOut() {
  std::lock_guard<std::mutex> lk(gOutLock);
  gOutClosed = true;
  ::close(gReadyFd);
}

// The native-module methods a script may call.
bool scriptable(const std::string& name) {
  return name == "checkAndInstallWebOta" || name == "clearWebOta" || name == "getWebDistInfo";
}

void runCallLine(std::string_view line, bool tooLong) {
  if (!tooLong && line.find_first_not_of(" \t") == std::string_view::npos) return;  // blank
  std::string error = "line too long";
  nlohmann::json id;
  auto call = tooLong ? std::nullopt : KVNParseNativeCallLine(line, error, id);
  if (!call) {
    writeOutLine(KVNNativeCallRejectLine(id, "invalid_call", error));
    return;
  }
  if (!scriptable(call->call)) {
    writeOutLine(KVNNativeCallRejectLine(id, "not_available", call->call + " is not available"));
    return;
  }
  KVNEnsureSharedMediaBridge();
  KVNNativeModuleCall(
      call->call, call->args, [id](const nlohmann::json& value) { writeOutLine(KVNNativeCallResolveLine(id, value)); },
      [id](const std::string& code, const std::string& message) {
        writeOutLine(KVNNativeCallRejectLine(id, code, message.empty() ? std::string("Unknown error") : message));
      });
}

KVNCallLineSplitter gCallLines;

// The shell of a process without windows: it only reports the bridge's port and token.
class HeadlessShell final : public AppShellInterface {
 public:
  void setModuleName(const std::string&) override {}
  void setInitialProperties(const nlohmann::json& props) override {
    if (printed_ || !props.is_object()) return;
    const auto port = props.value("localWSPort", 0);
    if (port == 0) return;
    writeOutLine(nlohmann::json{{"port", port}, {"token", props.value("localWSToken", std::string())}}.dump());
    printed_ = true;
  }
  void disableAutomaticWindowTabbing() override {}
  bool runsJavaScriptApplication() const override { return false; }
  bool launchJavaScriptApplication(const std::filesystem::path&) override { return false; }
  void configureMainWindow(const std::string&) override {}
  void buildMenus() override {}

 private:
  bool printed_ = false;
};

gboolean onSignal(gpointer data) {
  const bool interrupt = data != nullptr;
  KVNLog("[KVN] headless host: %s received, terminating", interrupt ? "SIGINT" : "SIGTERM");
  (interrupt ? gInterruptSource : gSignalSource) = 0;
  g_main_loop_quit(gLoop);
  return G_SOURCE_REMOVE;
}

gboolean onStdin(gint fd, GIOCondition cond, gpointer) {
  char buf[65536];
  if (cond & G_IO_IN) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
    if (n > 0) {
      gCallLines.feed(buf, static_cast<size_t>(n), runCallLine);
      return G_SOURCE_CONTINUE;
    }
  }
  KVNLog("[KVN] headless host: standard input closed, terminating");
  gStdinSource = 0;
  g_main_loop_quit(gLoop);
  return G_SOURCE_REMOVE;
}

int usage() {
  std::fprintf(stderr, "usage: kvn-headless-host --resources DIR [--select PATH ...]\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resources;
  std::vector<std::string> selected;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) resources = argv[++i];
    else if (std::strcmp(argv[i], "--select") == 0 && i + 1 < argc) selected.emplace_back(argv[++i]);
    else return usage();
  }
  if (resources.empty()) return usage();

  // Keep the real standard output for the ready line only; everything else written to
  // standard output (subsystem log lines) goes to standard error.
  gReadyFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (gReadyFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("kvn-headless-host: stdout");
    return kExitStartFailed;
  }
  ::signal(SIGPIPE, SIG_IGN);

  kvn::paths::setResources(resources);
  kvn::InfoPlist::shared().loadFrom(std::filesystem::path(resources) / "Info.json");
  kvn::MainQueue::init();
  gLoop = g_main_loop_new(nullptr, FALSE);

  // The ready line goes out during launch: termination requests are caught from before then.
  gSignalSource = g_unix_signal_add(SIGTERM, onSignal, nullptr);
  // Ctrl-C in `make run` ends the host the same way.
  gInterruptSource = g_unix_signal_add(SIGINT, onSignal, GINT_TO_POINTER(1));
  gStdinSource = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);

  // No desktop: no windows to command, no panels, no applications to open URLs with.
  KVNWireSubsystems({});
  // Chosen before launch, so the ready line means the files are registered.
  KVNRegisterSelectedFiles(selected);
  HeadlessShell shell;
  auto* delegate = new AppDelegate(shell);
  delegate->ports = KVNAppDelegatePorts();
  delegate->applicationDidFinishLaunching();

  g_main_loop_run(gLoop);

  delegate->applicationWillTerminate();
  kvn::MainQueue::loopEnded();
  delegate->shutdownBridge();
  if (gStdinSource) g_source_remove(gStdinSource);
  if (gSignalSource) g_source_remove(gSignalSource);
  if (gInterruptSource) g_source_remove(gInterruptSource);
  // Work still posted to the main context is dropped with the process.
  delete delegate;
  g_main_loop_unref(gLoop);
  KVNLog("[KVN] headless host: terminated");
  closeOut();
  return 0;
}
