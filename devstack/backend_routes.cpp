/*
 * Connects the accounts API and the read-only views to the HTTP server. A handler that runs before
 * routing checks the host and the API key of requests under the two backend prefixes, and lets
 * other paths through untouched. Requests that pass reach small adapters, which parse the body or
 * query, call AuthService or RestViews and copy the answer into the response. The services and the
 * codec are captured by reference, so they must outlive the server's use of these routes.
 */
#include "devstack/backend_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "devstack/auth_json.h"
#include "devstack/auth_service.h"
#include "devstack/host_check.h"
#include "devstack/ids.h"
#include "devstack/rest_views.h"

namespace tolvar::devstack {
namespace {

using nlohmann::json;

// Accepts the scheme as "Bearer" or "bearer" and no other spelling. A missing header, another
// scheme or an empty token gives an empty string, which signedInLocked answers with 401.
std::string bearerOf(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (header.size() <= 7 || !(header.compare(0, 7, "Bearer ") == 0 || header.compare(0, 7, "bearer ") == 0)) {
    return {};
  }
  return header.substr(7);
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  // An empty body sets no content, as for the 204 answer of logout.
  if (!reply.body.empty()) res.set_content(reply.body, reply.contentType.c_str());
}

Reply gatewayRefusal(const char* code, const char* message, const char* hint) {
  return jsonReply(401, {{"code", 401}, {"error_code", code}, {"msg", message}, {"message", message}, {"hint", hint}});
}

// The anonymous key is the only API key this backend has.
bool checkApiKey(const JwtCodec& jwt, const httplib::Request& req, httplib::Response& res) {
  // Returns true with the response untouched, or false once the refusal has been written to it;
  // the caller must then stop handling the request.
  if (!req.has_header("apikey")) {
    send(res, gatewayRefusal("no_api_key", "No API key found in request",
                             "No `apikey` request header or url param was found."));
    return false;
  }
  auto claims = verifyBearer(jwt, req.get_header_value("apikey"), nowMs() / 1000);
  // The key is itself a signed JWT. A valid signature is not enough: a user's access token carries
  // the role "authenticated" and is refused here.
  if (!claims.ok() || claims->role != "anon") {
    send(res, gatewayRefusal("invalid_api_key", "Invalid API key",
                             "Double check your Supabase `anon` or `service_role` API key."));
    return false;
  }
  return true;
}

// An absent body counts as an empty object; anything but an object is
// refused by the caller with badJson().
std::optional<json> bodyObject(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

Reply badJson() { return authError(400, "bad_json", "Could not parse request body as JSON"); }

// The token endpoint also speaks OAuth's error fields.
Reply withOAuthError(Reply reply) {
  if (reply.status < 400) return reply;
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return reply;
  std::string code = body.value("error_code", "");
  // For example, "invalid_credentials" with 400 becomes "invalid_grant", "bad_json" becomes
  // "invalid_request", and a 500 becomes "server_error" whatever its code.
  body["error"] = reply.status >= 500                                    ? "server_error"
                  : (code == "validation_failed" || code == "bad_json") ? "invalid_request"
                                                                          : "invalid_grant";
  body["error_description"] = body.value("msg", "");
  return jsonReply(reply.status, body);
}

using BodyHandler = Reply (AuthService::*)(const json&);

// Registers a POST route for a handler that needs nothing but the body. A body that is not a JSON
// object is answered here, so handlers can rely on getting an object.
void routeBody(httplib::Server& server, const char* path, AuthService& auth, BodyHandler handler) {
  server.Post(path, [&auth, handler](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyObject(req);
    send(res, body ? (auth.*handler)(*body) : badJson());
  });
}

void registerAuthRoutes(httplib::Server& server, AuthService& auth) {
  routeBody(server, "/auth/v1/signup", auth, &AuthService::signUp);
  routeBody(server, "/auth/v1/verify", auth, &AuthService::verify);
  routeBody(server, "/auth/v1/resend", auth, &AuthService::resend);
  routeBody(server, "/auth/v1/recover", auth, &AuthService::recover);
  // Not registered through routeBody, because the grant is chosen by a query parameter and errors
  // need the OAuth fields as well.
  server.Post("/auth/v1/token", [&auth](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyObject(req);
    if (!body) return send(res, withOAuthError(badJson()));
    // A missing parameter gives an empty string and so ends in the unsupported answer below.
    std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return send(res, withOAuthError(auth.signInWithPassword(*body)));
    if (grant == "refresh_token") return send(res, withOAuthError(auth.refresh(*body)));
    // Codes are verified through /verify; no link with an auth code is ever
    // mailed, so the pkce grant has nothing to exchange.
    Reply unsupported = authError(400, "validation_failed", "unsupported_grant_type");
    // The fields are set by hand because withOAuthError would turn "validation_failed" into
    // "invalid_request".
    json answer = json::parse(unsupported.body);
    answer["error"] = "unsupported_grant_type";
    answer["error_description"] = "unsupported_grant_type";
    send(res, jsonReply(400, answer));
  });
  server.Get("/auth/v1/user", [&auth](const httplib::Request& req, httplib::Response& res) {
    send(res, auth.user(bearerOf(req)));
  });
  server.Put("/auth/v1/user", [&auth](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyObject(req);
    // The body is judged before the token: malformed JSON gets 400 even from a caller who is not
    // signed in.
    send(res, body ? auth.updateUser(bearerOf(req), *body) : badJson());
  });
  server.Post("/auth/v1/logout", [&auth](const httplib::Request& req, httplib::Response& res) {
    // Without a scope, sign-out ends the user's sessions everywhere.
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    send(res, auth.logout(bearerOf(req), scope));
  });
}

void registerRestRoutes(httplib::Server& server, RestViews& rest) {
  // The pattern takes exactly one path segment as the view name; a deeper path does not match.
  server.Get(R"(/rest/v1/([^/]+))", [&rest](const httplib::Request& req, httplib::Response& res) {
    RestQuery query;
    query.view = req.matches[1];
    query.bearer = bearerOf(req);
    query.profile = req.get_header_value("Accept-Profile");
    // A key that occurs more than once in the query is passed on once per value, so repeated
    // filters on one column are kept.
    for (const auto& [key, value] : req.params) query.params.emplace_back(key, value);
    RestAnswer answer = rest.read(query);
    res.status = answer.status;
    if (!answer.contentRange.empty()) res.set_header("Content-Range", answer.contentRange);
    res.set_content(answer.body, "application/json; charset=utf-8");
  });
  // Captures nothing, so the same handler can be registered for the four writing methods below.
  auto readOnly = [](const httplib::Request&, httplib::Response& res) {
    json body{{"code", "PGRST105"},
              {"details", nullptr},
              {"hint", nullptr},
              {"message", "the devserver's tables and views are read-only"}};
    res.status = 405;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  };
  server.Post(R"(/rest/v1/([^/]+))", readOnly);
  server.Patch(R"(/rest/v1/([^/]+))", readOnly);
  server.Put(R"(/rest/v1/([^/]+))", readOnly);
  server.Delete(R"(/rest/v1/([^/]+))", readOnly);
}

}  // namespace

void registerBackendRoutes(httplib::Server& server, const JwtCodec& jwt, AuthService& auth, RestViews& rest,
                           const std::string& listenHost, const std::string& serverName) {
  // The host texts are copied because the handler runs long after this function has returned. The
  // server holds one pre-routing handler, so setting another later would replace these checks.
  server.set_pre_routing_handler([&jwt, listenHost, serverName](const httplib::Request& req, httplib::Response& res) {
    // rfind with position 0 tests for a prefix, without searching the rest of the path.
    bool backend = req.path.rfind("/auth/v1/", 0) == 0 || req.path.rfind("/rest/v1/", 0) == 0;
    if (!backend) return httplib::Server::HandlerResponse::Unhandled;
    // Tested before the API key, so a request for an unknown host learns nothing about its key.
    if (!isServedHostHeader(req.get_header_value("Host"), listenHost, serverName)) {
      res.status = 403;
      res.set_content("unknown host", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Unhandled means that routing goes on to the registered handlers; Handled sends the refusal
    // that checkApiKey has written.
    if (checkApiKey(jwt, req, res)) return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  });
  registerAuthRoutes(server, auth);
  registerRestRoutes(server, rest);
}

}  // namespace tolvar::devstack
