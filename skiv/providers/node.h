#pragma once

// Nodes of a domain as the backend lists them: `Portal` (a gateway) and
// `Skiv` (a client such as this machine). Both join a details row with the
// first matching session row; `online` says whether there was one. They
// share their fields but are distinct types: a portal never equals a skiv.

#include <QJsonObject>
#include <QString>

#include <optional>

#include "skiv/backend/result.h"
#include "skiv/providers/timestamp.h"

namespace skiv {

struct NodeFields {
  QString id;
  QString userId;
  QString domainId;
  QString name;
  std::optional<QString> tag;
  QString domain;
  QString region;
  QString subnet;
  std::optional<QString> cidr;
  std::optional<QString> signature;
  std::optional<Timestamp> updatedAt;
  bool online = false;

  friend bool operator==(const NodeFields&, const NodeFields&) = default;
};

namespace node_detail {
Result<NodeFields> fromDetails(const QJsonObject& row, const char* record, bool readTag);
Result<NodeFields> withSession(NodeFields node, const QJsonObject& session, const char* record);
QJsonObject toMap(const NodeFields& node);
QString toJson(const NodeFields& node);
QString toString(const NodeFields& node, const char* record);
size_t hash(const NodeFields& node, size_t seed);
}  // namespace node_detail

template <typename Self, bool ReadsTag>
struct NodeRecord : NodeFields {
  // A details row, offline.
  static Result<Self> fromDetails(const QJsonObject& row) {
    auto fields = node_detail::fromDetails(row, Self::kName, ReadsTag);
    if (!fields) return fields.failure();
    return Self{std::move(fields).value()};
  }
  // The same node with the session row's "cidr", "signature" and
  // "updated_at" (required), online.
  Result<Self> withSession(const QJsonObject& session) const {
    auto fields = node_detail::withSession(*this, session, Self::kName);
    if (!fields) return fields.failure();
    return Self{std::move(fields).value()};
  }
  QJsonObject toMap() const { return node_detail::toMap(*this); }
  QString toJson() const { return node_detail::toJson(*this); }
  QString toString() const { return node_detail::toString(*this, Self::kName); }
};

struct Portal : NodeRecord<Portal, true> {
  static constexpr const char* kName = "Portal";
  friend bool operator==(const Portal&, const Portal&) = default;
};

// A skiv's "tag" is never read: it is always none.
struct Skiv : NodeRecord<Skiv, false> {
  static constexpr const char* kName = "Skiv";
  friend bool operator==(const Skiv&, const Skiv&) = default;
};

inline size_t qHash(const Portal& p, size_t seed = 0) { return node_detail::hash(p, seed); }
inline size_t qHash(const Skiv& s, size_t seed = 0) { return node_detail::hash(s, seed); }

}  // namespace skiv
