/*
 * Fills the store from a JSON document of users, domains and portals, in that order and within one
 * transaction. Each entry goes through its own seed function, which reads and checks fields with
 * text() and list() and then writes through Store and AccountStore. The first error stops the run
 * and is passed up as a Status. Users, domains and local networks are upserted, and a portal is
 * inserted only if it is not found. Users named only as a member or an owner are upserted on the
 * way.
 */
#include "devstack/seed.h"

#include <nlohmann/json.hpp>

#include "devstack/account_store.h"
#include "devstack/auth_service.h"
#include "devstack/ids.h"
#include "devstack/store.h"
#include "tolvar/net/netip.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {
namespace {

using nlohmann::json;

// Typed reads that turn a malformed seed into an error naming the key.
Result<std::string> text(const json& object, const char* key, std::optional<std::string> fallback = std::nullopt) {
  auto it = object.find(key);
  // A null counts as missing and takes the fallback, while an empty string is an error even when
  // there is a fallback.
  if (it == object.end() || it->is_null()) {
    if (fallback) return *fallback;
    return errorf("seed: missing \"{}\"", key);
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return errorf("seed: \"{}\" must be a non-empty string", key);
  return it->get<std::string>();
}

std::vector<json> list(const json& object, const char* key) {
  // A missing key and a value that is not an array both read as an empty list, without an error.
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  return std::vector<json>(it->begin(), it->end());
}

// Credentials (confirmed at once), profile and subscriptions of a user.
Status seedAccount(Store& store, const std::string& userId, const json& user, const ScryptCost& cost) {
  AccountStore accounts(store.db());
  // A user without a password gets no saveAccount call, but the profile below is written in any
  // case, with false and 0 for absent keys.
  if (user.contains("password")) {
    auto password = text(user, "password");
    if (!password.ok()) return password.error();
    if (password->size() < 6) return Error("seed: passwords need at least 6 characters");
    auto hash = hashPassword(*password, cost);
    if (!hash.ok()) return hash.error();
    if (auto saved = accounts.saveAccount(userId, *hash, rfc3339(nowMs())); !saved.ok()) return saved;
  }
  if (auto saved = accounts.saveProfile(userId, user.value("is_superuser", false), user.value("mp", int64_t{0}));
      !saved.ok()) {
    return saved;
  }
  // An absent key leaves the stored subscriptions alone; an empty array goes on to
  // replaceSubscriptions with no tiers.
  if (!user.contains("service_tiers")) return success();
  std::vector<std::optional<std::string>> tiers;
  for (const auto& tier : list(user, "service_tiers")) {
    if (!tier.is_string() && !tier.is_null()) return Error("seed: service_tiers holds texts or nulls");
    tiers.push_back(tier.is_string() ? std::optional(tier.get<std::string>()) : std::nullopt);
  }
  return accounts.replaceSubscriptions(userId, tiers);
}

Status seedUser(Store& store, const json& user, const ScryptCost& cost) {
  auto email = text(user, "email");
  if (!email.ok()) return email.error();
  auto normalized = normalizedEmail(*email);
  if (!normalized) return errorf("seed: {} is not an e-mail address", *email);
  auto id = store.upsertUser(*normalized);
  if (!id.ok()) return id.error();
  if (auto account = seedAccount(store, *id, user, cost); !account.ok()) return account;
  for (auto [key, kind] : {std::pair{"user_tokens", TokenKind::user}, std::pair{"anchor_tokens", TokenKind::anchor}}) {
    for (const auto& token : list(user, key)) {
      if (!token.is_string() || token.get_ref<const std::string&>().size() < 16) {
        return errorf("seed: tokens of {} must be strings of at least 16 characters", *email);
      }
      // Only the SHA-256 of a token reaches the store. The length is checked before this, since it
      // cannot be told from the hash.
      if (auto added = store.addToken(sha256Hex(token.get<std::string>()), *id, kind, std::nullopt); !added.ok()) {
        return added;
      }
    }
  }
  return success();
}

Status seedDomain(Store& store, const json& domain) {
  DomainRow row;
  auto name = text(domain, "name");
  auto region = text(domain, "region");
  auto subnet = text(domain, "subnet");
  auto kelmId = text(domain, "kelm_id", "kelm-dev");
  auto kelmHost = text(domain, "kelm_host", "localhost");
  // All five fields are checked here, before any of them is dereferenced. kelm_id and kelm_host
  // have fallbacks, so they fail only when given as an empty string or another type.
  for (const auto* r : {&name, &region, &subnet, &kelmId, &kelmHost}) {
    if (!r->ok()) return r->error();
  }
  auto prefix = netip::Prefix::parse(*subnet);
  if (!prefix.ok() || !prefix->network.address().isV4() || prefix->network.prefixLength() > 30) {
    return errorf("seed: subnet of domain {} must be an IPv4 network of /30 or wider", *name);
  }
  row.name = *name;
  row.region = *region;
  row.subnet = prefix->network.toString();
  row.kelmId = *kelmId;
  row.kelmHost = *kelmHost;
  row.kelmPort = domain.value("kelm_port", 8883);
  row.isPublic = domain.value("public", true);
  if (row.kelmPort <= 0 || row.kelmPort > 65535) return errorf("seed: kelm_port of domain {} is not a port", *name);
  auto id = store.upsertDomain(row);
  if (!id.ok()) return id.error();
  // Members see a private domain in the backend's views.
  for (const auto& member : list(domain, "members")) {
    auto email = member.is_string() ? normalizedEmail(member.get<std::string>()) : std::nullopt;
    if (!email) return errorf("seed: members of domain {} must be e-mail addresses", *name);
    // A member need not be listed under users; this upsert sets no password. Members are only
    // added here, so dropping one from the seed does not remove the membership.
    auto userId = store.upsertUser(*email);
    if (!userId.ok()) return userId.error();
    if (auto added = AccountStore(store.db()).addMember(*id, *userId); !added.ok()) return added;
  }
  return success();
}

Status seedPortal(Store& store, const json& portal) {
  auto name = text(portal, "name");
  auto domainName = text(portal, "domain");
  auto region = text(portal, "region");
  auto owner = text(portal, "owner");
  for (const auto* r : {&name, &domainName, &region, &owner}) {
    if (!r->ok()) return r->error();
  }
  // Domains are found by name and region together, so both must match a domain already stored,
  // either earlier in this seed or before it.
  auto domain = store.findDomain(*domainName, *region);
  if (!domain.ok()) return domain.error();
  if (!*domain) return errorf("seed: portal {} names an unknown domain {}", *name, *domainName);
  auto ownerEmail = normalizedEmail(*owner);
  if (!ownerEmail) return errorf("seed: owner of portal {} is not an e-mail address", *name);
  auto userId = store.upsertUser(*ownerEmail);
  if (!userId.ok()) return userId.error();
  // A portal's owner is a member of its domain.
  if (auto added = AccountStore(store.db()).addMember((*domain)->id, *userId); !added.ok()) return added;
  auto existing = store.findAnchor((*domain)->id, "portal", *name);
  if (!existing.ok()) return existing.error();
  std::string portalId;
  // An existing portal keeps its row, so owner and tag from the seed count for the row only at the
  // first insert. The owner is still added as a member above.
  if (*existing) {
    portalId = (*existing)->id;
  } else {
    portalId = newUuid();
    std::optional<std::string> tag;
    if (auto t = portal.find("tag"); t != portal.end() && t->is_string()) tag = t->get<std::string>();
    AnchorRow row{portalId, "portal", *userId, (*domain)->id, *name, tag, rfc3339(nowMs())};
    if (auto inserted = store.insertAnchor(row); !inserted.ok()) return inserted;
  }
  for (const auto& network : list(portal, "local_networks")) {
    // Parsing serves only as a check; the text is stored as the seed wrote it. The explicit Result
    // in the second branch gives both branches one type.
    auto prefix = network.is_string() ? netip::Prefix::parse(network.get<std::string>())
                                      : Result<netip::Prefix>(Error("not a string"));
    if (!prefix.ok()) return errorf("seed: local network of portal {} is not CIDR text", *name);
    LocalNetworkRow row{newUuid(), portalId, network.get<std::string>(), std::nullopt, rfc3339(nowMs())};
    if (auto saved = store.upsertLocalNetwork(row); !saved.ok()) return saved;
  }
  return success();
}

}  // namespace

Status applySeed(Store& store, std::string_view seedJson, const ScryptCost& cost) {
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // an error.
  json doc = json::parse(seedJson, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("seed: not a JSON object");
  // The catch sits inside the callback, so a JSON type error reaches transaction() as an error
  // Status, like the other failures.
  return store.transaction([&]() -> Status {
    try {
      for (const auto& user : list(doc, "users")) {
        if (auto seeded = seedUser(store, user, cost); !seeded.ok()) return seeded;
      }
      for (const auto& domain : list(doc, "domains")) {
        if (auto seeded = seedDomain(store, domain); !seeded.ok()) return seeded;
      }
      for (const auto& portal : list(doc, "portals")) {
        if (auto seeded = seedPortal(store, portal); !seeded.ok()) return seeded;
      }
      return success();
    } catch (const json::exception& e) {
      // value() throws on a key of the wrong type ("kelm_port": "x").
      return errorf("seed: {}", e.what());
    }
  });
}

}  // namespace tolvar::devstack
