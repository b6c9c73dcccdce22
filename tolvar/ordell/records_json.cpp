/*
 * Turns JSON text into records and flat key-value lists into JSON. Decoding parses the text first,
 * then a fill function names each key and its target field to a FieldReader, which keeps the first
 * failure. The fill functions thus need no error checks: decodeRecord asks the reader once at the
 * end and returns either the record or that failure. Strings are copied out, so a record does not
 * depend on the parsed document.
 */
#include "tolvar/ordell/records_json.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace tolvar::ordell {
namespace {

using nlohmann::json;

Result<json> parseJson(std::string_view text) {
  // allow_exceptions=false: a malformed document becomes a discarded value.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error("json: invalid JSON document", Errc::invalid);
  return doc;
}

// Names the JSON type and never the value, so a secret such as key_pem cannot reach the error
// text. A kelm_port sent as a string reads "json: cannot unmarshal string into field
// AnchorConfig.kelm_port of type int".
Error typeError(std::string_view record, std::string_view key, const json& value, std::string_view want) {
  return errorf(Errc::invalid, "json: cannot unmarshal {} into field {}.{} of type {}", value.type_name(), record,
                key, want);
}

// Reads the listed keys of one object into a record.
class FieldReader {
 public:
  // Keeps a reference to the object, which must outlive the reader.
  FieldReader(const json& object, std::string_view record) : object_(object), record_(record) {}

  void text(const char* key, std::string& out) {
    // After a failure the remaining reads do nothing, so the error reported is the first in the
    // fill function's order.
    if (failure_) return;
    const json* value = find(key);
    if (!value) return;
    if (!value->is_string()) {
      failure_ = typeError(record_, key, *value, "string");
      return;
    }
    out = value->get_ref<const std::string&>();
  }

  void integer(const char* key, int& out) {
    if (failure_) return;
    const json* value = find(key);
    if (!value) return;
    bool fits = false;
    // Must come before the signed test, which is also true for unsigned numbers. Read as int64,
    // 18446744073709551615 would turn into -1 and pass the range check. Here 2147483647 fits and
    // 2147483648 does not.
    if (value->is_number_unsigned()) {
      fits = value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max());
    } else if (value->is_number_integer()) {
      auto v = value->get<int64_t>();
      fits = v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
    } else {
      // Fractional numbers end here too: 8080.0 is a floating-point value to the parser and is
      // refused.
      failure_ = typeError(record_, key, *value, "int");
      return;
    }
    if (!fits) {
      failure_ = errorf(Errc::invalid, "json: number out of range for field {}.{}", record_, key);
      return;
    }
    out = static_cast<int>(value->get<int64_t>());
  }

  Result<bool> done() const {
    if (failure_) return *failure_;
    return true;
  }

 private:
  // The key's value, or null when the key is absent or JSON null.
  const json* find(const char* key) const {
    // Relies on object_ being a JSON object, which decodeRecord checks before it creates the
    // reader.
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const json& object_;
  std::string_view record_;
  std::optional<Error> failure_;
};

// The name serves only the error texts. On failure the partly filled record is dropped, so callers
// never see half a record.
template <typename Record, typename Fill>
Result<Record> decodeRecord(const json& doc, std::string_view name, Fill fill) {
  Record record;
  if (doc.is_null()) return record;  // a null document decodes to an empty record
  if (!doc.is_object()) return errorf(Errc::invalid, "json: cannot unmarshal {} into a value of type {}", doc.type_name(), name);
  FieldReader reader(doc, name);
  fill(reader, record);
  if (auto ok = reader.done(); !ok.ok()) return ok.error();
  return record;
}

// The keys are the server's spelling. Renaming one raises no error: the key would count as missing
// and its field would stay empty.
void fillAnchorConfig(FieldReader& r, AnchorConfig& c) {
  r.text("id", c.ID);
  r.text("created_at", c.CreatedAt);
  r.text("user_id", c.UserID);
  r.text("domain_id", c.DomainID);
  r.text("name", c.Name);
  r.text("tag", c.Tag);
  r.text("ca_pem", c.CAPEM);
  r.text("key_pem", c.KeyPEM);
  r.text("cert_pem", c.CertPEM);
  r.text("domain", c.Domain);
  r.text("region", c.Region);
  r.text("subnet", c.Subnet);
  r.text("kelm_id", c.KelmID);
  r.text("kelm_host", c.KelmHost);
  r.integer("kelm_port", c.KelmPort);
}

void fillIPlease(FieldReader& r, IPlease& l) {
  r.text("id", l.ID);
  r.text("created_at", l.CreatedAt);
  r.text("user_id", l.UserID);
  r.text("domain_id", l.DomainID);
  r.text("cidr", l.CIDR);
}

void fillSession(FieldReader& r, Session& s) {
  r.text("id", s.ID);
  r.text("created_at", s.CreatedAt);
  r.text("updated_at", s.UpdatedAt);
  r.text("kelm_id", s.KelmID);
  r.text("domain_id", s.DomainID);
  r.text("cidr", s.CIDR);
  r.text("signature", s.Signature);
}

void fillLocalNetwork(FieldReader& r, LocalNetwork& n) {
  r.text("id", n.ID);
  r.text("created_at", n.CreatedAt);
  r.text("portal_id", n.PortalID);
  r.text("subnet", n.Subnet);
  r.text("tag", n.Tag);
}

// The parsed document lives only for this call, which is enough because the record holds copies.
template <typename Record, typename Fill>
Result<Record> decodeText(std::string_view text, std::string_view name, Fill fill) {
  auto doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  return decodeRecord<Record>(*doc, name, fill);
}

}  // namespace

Result<AnchorConfig> decodeAnchorConfig(std::string_view json) {
  return decodeText<AnchorConfig>(json, "AnchorConfig", fillAnchorConfig);
}

Result<IPlease> decodeIPlease(std::string_view json) { return decodeText<IPlease>(json, "IPlease", fillIPlease); }

Result<Session> decodeSession(std::string_view json) { return decodeText<Session>(json, "Session", fillSession); }

// One bad element fails the whole list. A null element does not: it becomes an empty record, so
// [null, {"id":"a"}] gives two networks, the first with all fields empty.
Result<std::vector<LocalNetwork>> decodeLocalNetworks(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  std::vector<LocalNetwork> networks;
  if (doc->is_null()) return networks;
  if (!doc->is_array()) {
    return errorf(Errc::invalid, "json: cannot unmarshal {} into a value of type []LocalNetwork", doc->type_name());
  }
  networks.reserve(doc->size());
  for (const auto& element : *doc) {
    auto network = decodeRecord<LocalNetwork>(element, "LocalNetwork", fillLocalNetwork);
    if (!network.ok()) return network.error();
    networks.push_back(std::move(*network));
  }
  return networks;
}

// A repeated key keeps its last value: b=2, a=1, b=3 gives {"a":"1","b":"3"}. No fields give {}.
std::string encodeFlatObject(const std::vector<std::pair<std::string, std::string>>& fields) {
  json object = json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  // Replace invalid UTF-8 rather than throw: every value here is ours.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tolvar::ordell
