#pragma once

// The API server's behaviour behind the HTTP routes: anchor configurations
// (with a fresh client certificate each time), address leases from the
// domain's subnet, sessions that expire unless renewed, local networks of
// portals, and anchor tokens minted for users signed in at the accounts
// backend.
//
// Every operation authenticates the bearer token first and refuses ids that
// belong to another user. One lock serialises all operations: this is a
// development server, and it keeps lease allocation trivially race-free.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "devstack/certificate_authority.h"
#include "devstack/jwt.h"
#include "devstack/reply.h"
#include "devstack/store.h"

namespace tolvar::devstack {

enum class Role { skiv, portal };

const char* roleText(Role role);

// A flat JSON object of texts, as the anchors send in POST bodies.
using Fields = std::map<std::string, std::string>;

struct ServiceOptions {
  // A session not renewed for this long is over, and its lease goes back.
  std::chrono::milliseconds sessionTtl{30000};
  // Milliseconds since the epoch for the times that decide expiry (a
  // lease's start, a session's renewals, the sweep's cut); the system clock
  // when empty (tests move their own by hand).
  std::function<int64_t()> sessionClock;
  std::chrono::milliseconds anchorTokenLifetime{std::chrono::hours(12)};
};

class OrdellService {
 public:
  // `store` and `mutex` are shared with the accounts backend; `jwt` checks
  // the backend's access tokens that "/auth/token" accepts.
  OrdellService(Store& store, std::mutex& mutex, CertificateAuthority ca, const JwtCodec& jwt, ServiceOptions options)
      : mutex_(mutex), store_(store), ca_(std::move(ca)), jwt_(jwt), options_(options) {}

  Reply anchorConfig(const std::string& bearer, Role role, bool isPublic, const std::string& name,
                     const std::string& domainName, const std::string& region);
  Reply lease(const std::string& bearer, Role role, bool isPublic, const std::string& anchorId);
  Reply release(const std::string& bearer, Role role, bool isPublic, const std::string& leaseId);
  Reply localNetworks(const std::string& bearer, bool isPublic, const std::string& portalId);
  Reply login(const std::string& bearer, Role role, bool isPublic, const Fields& body);
  Reply logout(const std::string& bearer, Role role, bool isPublic, const Fields& body);
  Reply renew(const std::string& bearer, Role role, bool isPublic, const Fields& body);
  Reply mintAnchorToken(const std::string& bearer);

  // Ends sessions that stopped renewing and frees their leases.
  void sweep();

  Store& storeLocked() { return store_; }
  std::mutex& mutex() { return mutex_; }
  const CertificateAuthority& ca() const { return ca_; }

 private:
  // The user of an anchor token, or the reply that refuses it.
  Result<std::string> authenticate(const std::string& bearer, TokenKind kind);
  // A private domain serves its members only (as its views show it to them
  // only); a public one serves every user.
  Status checkMembership(const DomainRow& domain, const std::string& userId);
  // The caller's anchor of this role in a domain of this kind, which the
  // caller may still use.
  Result<AnchorRow> ownAnchor(const std::string& userId, const std::string& anchorId, Role role, bool isPublic);
  void sweepLocked();
  int64_t sessionNowMs() const;
  Reply failure(const Error& error) const;

  // The user of a backend access token, or of a seeded user token.
  Result<std::string> authenticateUser(const std::string& bearer);

  std::mutex& mutex_;
  Store& store_;
  CertificateAuthority ca_;
  const JwtCodec& jwt_;
  ServiceOptions options_;
};

// Errors that become replies: the kind picks the status (404, 403, 401,
// 400, 503; anything else is a 500 whose detail stays in the log).
Error notFound(std::string text);
Error refused(std::string text);
Error unauthorized();
Error badRequest(std::string text);
Error unavailable(std::string text);

}  // namespace tolvar::devstack
