#pragma once
// Launch policy: what program a plugin process runs, as the page requests it and
// as the package's signed manifest allows it for this platform and capability.
// Also the checks of the start parameters and the failure-to-code mapping.
//
// Failure texts returned by the parser (when a failure text is wanted), by the
// signed-launch selection and given to the code mapping are written to standard
// output as "[plugin] launch rejected: <text>".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/package_store.h"

namespace plugins {

struct LaunchSpec {
  std::string executable;   // package-relative program run directly
  std::string interpreter;  // only "python": the file "python" at the package root
  std::string kind;
  std::string script;  // package-relative script for the interpreter
  std::vector<std::string> args;
  std::string transport;  // "ws" or "stdio"; empty = the capability's default
  bool legacySystemInterpreter = false;
};

struct LaunchCommand {
  std::string error;              // empty on success
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::string transport;
};

inline constexpr const char* kTelemetryPluginId = "com.kvn.decoder.bmsapi";
// "\\.\Telemetry\" : the 14-character prefix of a telemetry address.
inline constexpr std::string_view kTelemetryAddressPrefix = "\\\\.\\Telemetry\\";

// "argument rejected" or "": at most 16 arguments of 1 to 256 bytes, no control bytes.
[[nodiscard]] std::string checkArguments(const std::vector<std::string>& args);

LaunchSpec parseLaunchSpec(const std::string& payload, std::string* failure = nullptr);

// Selects the signed launch of an installed package for a capability and, when a
// requested launch is given, requires it to match exactly. Takes the store mutex; the
// `...Locked` form expects the caller to hold it.
[[nodiscard]] std::string loadSignedLaunch(const InstalledPackage& package, const std::string& capability,
                             const LaunchSpec* requested, LaunchSpec& out);
[[nodiscard]] std::string loadSignedLaunchLocked(const InstalledPackage& package, const std::string& capability,
                                   const LaunchSpec* requested, LaunchSpec& out);

LaunchCommand buildCommand(const std::string& versionFolder, const LaunchSpec& spec, const std::string& capability,
                           const std::string& systemInterpreter);

bool isValidConsoleAddress(std::string_view address);
bool isValidHostName(std::string_view host);
bool isValidPipeName(std::string_view name);
// "" or "E_GT7_CONSOLE_IP".
[[nodiscard]] std::string checkConsoleHost(std::string_view host);
// "" or "E_BMS_TELEMETRY_URL".
[[nodiscard]] std::string checkTelemetryUrl(std::string_view url, std::string_view capability,
                                            std::string_view pluginId);

// (code, message) for a failure text; the code is empty for unknown texts.
std::pair<std::string, std::string> errorCodeForFailure(const std::string& failure);

// Joins arguments with spaces, each quoted by the Windows C runtime's rules.
std::string joinCommandLine(const std::vector<std::string>& args);

}  // namespace plugins
