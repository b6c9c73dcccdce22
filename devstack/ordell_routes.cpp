/*
 * Connects URL paths to OrdellService calls: a handler takes the bearer token and the query or
 * body values from the request, calls one service method and copies its Reply into the response.
 * The role and domain kind are fixed when a route is registered, not read from the request. Tokens
 * and ids are judged by the service, and the only request check made here is the shape of a POST
 * body. Handlers keep a reference to the service, so it must outlive the server.
 */
#include "devstack/ordell_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "devstack/ordell_service.h"

namespace tolvar::devstack {
namespace {

using nlohmann::json;

// Gives an empty string for a missing header, another scheme or a prefix with nothing after it;
// the service answers an empty token with 401. The comparison is case-sensitive.
std::string bearerOf(const httplib::Request& req) {
  static constexpr std::string_view kPrefix = "Bearer ";
  std::string header = req.get_header_value("Authorization");
  if (header.size() <= kPrefix.size() || header.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return header.substr(kPrefix.size());
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType.c_str());
}

// The POST body as the anchors send it: one flat JSON object of texts.
std::optional<Fields> flatFields(const std::string& body) {
  // The last argument turns exceptions off, so malformed or empty text gives a discarded value
  // instead of throwing. "{}" passes and yields an empty map; one number or nested object refuses
  // the whole body.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Fields fields;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
    fields.emplace(key, value.get<std::string>());
  }
  return fields;
}

using PostHandler = Reply (OrdellService::*)(const std::string&, Role, bool, const Fields&);

void routePost(httplib::Server& server, const std::string& path, OrdellService& service, Role role, bool isPublic,
               PostHandler handler) {
  // The body is checked before the token, so a malformed one gets 400 even from a caller without a
  // valid token.
  server.Post(path, [&service, role, isPublic, handler](const httplib::Request& req, httplib::Response& res) {
    auto fields = flatFields(req.body);
    if (!fields) return send(res, Reply::text(400, "body must be a flat JSON object of texts"));
    send(res, (service.*handler)(bearerOf(req), role, isPublic, *fields));
  });
}

// For a public skiv the base is "/skiv/public" and the query keys are "skiv_name" and "skiv_id". A
// missing parameter arrives as an empty string, which the service refuses.
void routeRoleAndKind(httplib::Server& server, OrdellService& service, Role role, bool isPublic) {
  const std::string base = std::string("/") + roleText(role) + (isPublic ? "/public" : "/private");
  const std::string nameKey = std::string(roleText(role)) + "_name";
  const std::string idKey = std::string(roleText(role)) + "_id";

  // The key is captured by copy because the local string is gone by the time a request comes.
  server.Get(base, [&service, role, isPublic, nameKey](const httplib::Request& req, httplib::Response& res) {
    send(res, service.anchorConfig(bearerOf(req), role, isPublic, req.get_param_value(nameKey.c_str()),
                                   req.get_param_value("domain_name"), req.get_param_value("region")));
  });
  server.Get(base + "/dhcp/lease", [&service, role, isPublic, idKey](const httplib::Request& req,
                                                                     httplib::Response& res) {
    send(res, service.lease(bearerOf(req), role, isPublic, req.get_param_value(idKey.c_str())));
  });
  server.Get(base + "/dhcp/release", [&service, role, isPublic](const httplib::Request& req, httplib::Response& res) {
    send(res, service.release(bearerOf(req), role, isPublic, req.get_param_value("lease_id")));
  });
  routePost(server, base + "/session/login", service, role, isPublic, &OrdellService::login);
  routePost(server, base + "/session/logout", service, role, isPublic, &OrdellService::logout);
  routePost(server, base + "/session/renew", service, role, isPublic, &OrdellService::renew);
}

}  // namespace

void registerOrdellRoutes(httplib::Server& server, OrdellService& service) {
  for (Role role : {Role::skiv, Role::portal}) {
    for (bool isPublic : {true, false}) routeRoleAndKind(server, service, role, isPublic);
  }
  // Local networks live under these two paths whatever the caller's role:
  // the domain kind alone picks one.
  server.Get("/portal/public/local-networks", [&service](const httplib::Request& req, httplib::Response& res) {
    send(res, service.localNetworks(bearerOf(req), true, req.get_param_value("portal_id")));
  });
  // The id is still a portal's here, although the path says skiv.
  server.Get("/skiv/private/local-networks", [&service](const httplib::Request& req, httplib::Response& res) {
    send(res, service.localNetworks(bearerOf(req), false, req.get_param_value("portal_id")));
  });
  // Expects a user's token, not the anchor token that the other routes take.
  server.Get("/auth/token", [&service](const httplib::Request& req, httplib::Response& res) {
    send(res, service.mintAnchorToken(bearerOf(req)));
  });
}

}  // namespace tolvar::devstack
