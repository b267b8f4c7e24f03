/*
 * Maps each "remote." request from the page onto a call into the remote module. It does this
 * through a static table of rows that registerRemoteRows hands to the bridge dispatcher. Each row
 * reads its fields from the JSON payload, using small helpers that supply defaults for absent
 * members, and either returns a JSON result or fills an error text. The registered wrapper sends a
 * non-empty error text as a failed reply without a result; otherwise it resolves the request with
 * the result.
 */
#include "remote/remote_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/json_util.h"
#include "bridge/dispatcher.h"
#include "remote/remote.h"

namespace remote {

namespace {

// A member of the wrong JSON type reads as absent.
bool boolOr(const json& payload, const char* key, bool fallback) {
  return kvn::json::getBool(payload, key).value_or(fallback);
}

// getInt is bounded to the full int32 range, so the cast cannot narrow. An absent or unreadable
// port gives 0, which setEnabled never logs, because it only mentions ports above 0 that differ
// from kPort.
int32_t portOf(const json& payload) {
  return static_cast<int32_t>(
      kvn::json::getInt(payload, "port", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())
          .value_or(0));
}

// Unlike portOf, an out-of-range integer is clamped rather than dropped: maxHz 5000000000 becomes
// 2147483647. An absent or non-integer value gives kDefaultHz.
int32_t maxHzOf(const json& payload) {
  const json* m = kvn::json::member(payload, "maxHz");
  std::optional<int64_t> v = m ? kvn::json::integer(*m) : std::nullopt;
  if (!v) return kDefaultHz;
  return static_cast<int32_t>(std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string textOr(const json& payload, const char* key) { return kvn::json::getString(payload, key).value_or(""); }

// Non-string entries of "addr" are skipped, and a missing "resume" object is passed as an empty
// object.
json connectRow(const json& payload, std::string& error) {
  std::vector<std::string> addresses;
  if (const json* addr = kvn::json::getArray(payload, "addr"))
    for (const json& a : *addr)
      if (a.is_string()) addresses.push_back(a.get<std::string>());
  const json* resume = kvn::json::getObject(payload, "resume");
  error = connect(textOr(payload, "connectionId"), textOr(payload, "token"), addresses,
                  resume ? *resume : json::object(), maxHzOf(payload));
  // The null result is discarded by the wrapper, since the error text is set.
  if (!error.empty()) return json();
  // The id goes back exactly as the page sent it.
  const json* id = kvn::json::member(payload, "connectionId");
  return json{{"ok", true}, {"connectionId", id ? *id : json("")}};
}

// Captureless lambdas convert to the plain function pointer, so the table needs no allocation.
struct Row {
  const char* type;
  // The answer: a result, or an error text in `error`.
  json (*call)(const json& payload, std::string& error);
};

const Row kRows[] = {
    {"remote.status", [](const json&, std::string&) { return status(); }},
    {"remote.setEnabled",
     [](const json& payload, std::string&) {
       // setEnabled returns nothing, so the row answers with the status read after the change.
       setEnabled(boolOr(payload, "enabled", false), portOf(payload));
       return status();
     }},
    {"remote.shareSources",
     [](const json& payload, std::string& error) {
       json answer = shareSources(payload);
       // Only an answer with ok true passes, and it is reduced to {ok:true}. Any other answer
       // becomes an error, using its own error text when it has one.
       if (kvn::json::getBool(answer, "ok").value_or(false)) return json{{"ok", true}};
       error = kvn::json::getString(answer, "error").value_or("");
       if (error.empty()) error = "E_SHARE_SOURCES_INVALID";
       return json();
     }},
    {"remote.revoke", [](const json& payload, std::string&) { return revoke(payload); }},
    {"remote.kick",
     [](const json& payload, std::string&) {
       // A missing viewerId reaches kick as an empty string; the answer is ok either way.
       kick(kvn::json::getString(payload, "viewerId").value_or(""));
       return json{{"ok", true}};
     }},
    {"remote.connect", connectRow},
    {"remote.renew",
     [](const json& payload, std::string& error) {
       error = renew(textOr(payload, "connectionId"), textOr(payload, "token"));
       return error.empty() ? json{{"ok", true}} : json();
     }},
    {"remote.disconnect",
     [](const json& payload, std::string&) {
       disconnect(textOr(payload, "connectionId"));
       return json{{"ok", true}};
     }},
};

}  // namespace

bool registerRemoteRows(BridgeDispatcher& dispatcher) {
  bool all = true;
  for (const Row& row : kRows) {
    auto call = row.call;
    // addRow is evaluated before "&& all", so one failed registration never short-circuits the
    // rows after it.
    all = dispatcher.addRow({row.type, BridgeRowQueue::bridge,
                             [call](const BridgeRequest& req) {
                               std::string error;
                               json result = call(req.payload, error);
                               // An error text wins over any result the row returned.
                               if (!error.empty()) req.reply(std::nullopt, error);
                               else req.resolve(result);
                             }}) &&
          all;
  }
  return all;
}

}  // namespace remote
