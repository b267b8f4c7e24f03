#pragma once
// The plugin host entry points behind the page's plugin requests: "applyRpcRevocations",
// "armPluginRpc", "unstagePluginPackage", "stagePluginPackage", "startRealtimePlugin",
// "stopRealtimePlugin" and "decodeTelemetryPlugin". They turn the page's payloads into
// JSON text or plain texts and call the capability authority, the realtime sessions,
// the package store and the plugin supervisor. Errors are texts ("" = none); decode
// requests always answer with a result object (a success or a fallback result).
//
// All but KVNPluginDecodeNative run on the bridge queue; KVNPluginDecodeNative runs on
// a global queue and may take as long as one decode job (60 s).

#include <string>

#include <nlohmann/json.hpp>

// Compact JSON text of an object; "" when it is not an object or cannot be written.
std::string KVNJSONStringFromDictionary(const nlohmann::json& dictionary);

// "" on success, else the authority's code ("E_TOKEN_SIGNATURE" when it gives none).
std::string KVNPluginApplyRevocations(const nlohmann::json& dictionary);
std::string KVNPluginArmRpc(const nlohmann::json& dictionary);
std::string KVNPluginUnstagePackage(const std::string& pluginId);
std::string KVNPluginStagePackage(const nlohmann::json& dictionary);
std::string KVNPluginStartRealtime(const nlohmann::json& dictionary);
void KVNPluginStopRealtime(const std::string& pluginId);
nlohmann::json KVNPluginDecodeNative(const nlohmann::json& dictionary);

// {"ok":false,"fallback":true,"error":text[,"code":code when not empty]}.
nlohmann::json KVNPluginFallbackResult(const std::string& error, const std::string& code);
// The fallback result with the code and message the failure text maps to.
nlohmann::json KVNPluginErrorResult(const std::string& failure);
