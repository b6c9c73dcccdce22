#pragma once

// Records of the API server (the Ordell), decoded from its JSON answers.
// Timestamps stay texts (RFC 3339), as nothing in the daemon computes with them.

#include <string>

namespace tolvar::ordell {

struct AnchorConfig {
  std::string ID;
  std::string CreatedAt;
  std::string UserID;
  std::string DomainID;
  std::string Name;
  std::string Tag;
  std::string CAPEM;
  std::string KeyPEM;  // a secret: never logged
  std::string CertPEM;
  std::string Domain;
  std::string Region;
  std::string Subnet;
  std::string KelmID;
  std::string KelmHost;
  int KelmPort = 0;
};

struct IPlease {
  std::string ID;
  std::string CreatedAt;
  std::string UserID;
  std::string DomainID;
  std::string CIDR;
};

struct Session {
  std::string ID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string KelmID;
  std::string DomainID;
  std::string CIDR;
  std::string Signature;
};

struct LocalNetwork {
  std::string ID;
  std::string CreatedAt;
  std::string PortalID;
  std::string Subnet;
  std::string Tag;
};

}  // namespace tolvar::ordell
