#include "app/account_client_data.h"

#include <set>

#include "base/encoding.h"

using nlohmann::json;

namespace {

// Values deeper than this are refused outright: the members read here are texts, and
// the service's own members need no deep nesting.
constexpr size_t kMaxDepth = 8;

// SAX reader: the top level must be one object, and no member name may appear twice (a
// repeated member could be read one way here and another way by the service). The five
// members checked here are recorded as text or "something else"; every other member is
// the service's own (a nonce, a time, a challenge) and is passed over, its insides
// skipped within kMaxDepth. Returning false stops the parser at once.
class ClientDataReader final : public nlohmann::json_sax<json> {
 public:
  AccountClientData data;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override {
    if (depth_ == 1 && current_) current_->text = s;
    return scalar();
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside a member's value, which is skipped
    // Names are compared after unescaping, so "key\u0049d" repeats "keyId".
    if (!seen_.insert(name).second) return false;
    current_ = member(name);
    if (current_) current_->present = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  ClientDataMember* member(const std::string& name) {
    if (name == "purpose") return &data.purpose;
    if (name == "keyId") return &data.keyId;
    if (name == "installId") return &data.installId;
    if (name == "nativeVersion") return &data.nativeVersion;
    if (name == "platform") return &data.platform;
    return nullptr;
  }
  // A scalar is only ever a member's value (never the top level).
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ == 1) current_ = nullptr;
    return true;
  }
  bool open() {
    if (depth_ == 1) current_ = nullptr;  // a member's value that is not a text
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  ClientDataMember* current_ = nullptr;
  // Member names of the top-level object; the text is at most 8192 units long, so
  // this stays small.
  std::set<std::string> seen_;
};

bool equalsText(const ClientDataMember& m, const std::string& expected) { return m.text && *m.text == expected; }

}  // namespace

std::optional<AccountClientData> KVNReadAccountClientData(std::string_view utf8) {
  ClientDataReader reader;
  try {
    if (!json::sax_parse(utf8.begin(), utf8.end(), &reader, json::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.data;
}

std::optional<std::string> KVNValidateAccountClientData(const json& clientData, const std::string& keyId,
                                                        const std::string& installId,
                                                        const std::string& nativeVersion) {
  if (!clientData.is_string()) return kClientDataRejected;
  const auto& text = clientData.get_ref<const std::string&>();
  const size_t units = kvn::utf16Length(text);
  if (units == 0 || units > kClientDataMaxUnits) return kClientDataRejected;
  if (keyId.empty() || installId.empty() || nativeVersion.empty()) return kDeviceIdentityUnavailable;
  const auto data = KVNReadAccountClientData(text);
  if (!data) return kClientDataRejected;
  if (!equalsText(data->purpose, kAccountDevicePurpose)) return kInvalidPurpose;
  if (!equalsText(data->keyId, keyId)) return kKeyIdMismatch;
  if (!equalsText(data->installId, installId)) return kInstallIdMismatch;
  if (!equalsText(data->nativeVersion, nativeVersion)) return kNativeVersionMismatch;
  // An absent "platform", or one that is not a text, passes.
  if (data->platform.text && *data->platform.text != kAccountDevicePlatform) return kPlatformMismatch;
  return std::nullopt;
}
