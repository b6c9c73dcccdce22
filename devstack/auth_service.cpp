// Sign-up, password sign-in and the one-time codes (confirmation and
// recovery). Answers and error codes follow the hosted service.

#include "devstack/auth_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "devstack/auth_json.h"
#include "devstack/ids.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {
namespace {

using nlohmann::json;

// Lengths are compared in bytes of UTF-8, not characters. updateUser in auth_sessions.cpp repeats
// 6 and 72 as literals, and the messages spell them out, so a change here has to be made there
// too.
constexpr size_t kMinPassword = 6;
constexpr size_t kMaxPassword = 72;
constexpr size_t kMaxEmail = 255;

Reply invalidEmail() { return authError(400, "validation_failed", "Unable to validate email address: invalid format"); }
Reply invalidCredentials() { return authError(400, "invalid_credentials", "Invalid login credentials"); }
// One answer for an unknown address, no pending code, an expired code and a wrong one, so verify
// does not tell the caller which it was.
Reply invalidCode() { return authError(403, "otp_expired", "Token has expired or is invalid"); }

// Returns the refusal, or nothing when the password may be used. With the limits above, 5 bytes
// are refused as weak, 6 to 72 pass and 73 are too long.
std::optional<Reply> checkPassword(const std::optional<std::string>& password, const char* emptyMessage) {
  if (!password || password->empty()) return authError(422, "validation_failed", emptyMessage);
  if (password->size() < kMinPassword) {
    Reply weak = authError(422, "weak_password", "Password should be at least 6 characters.");
    // authError has already serialised its body, so it is parsed again to add the member that
    // names the reason.
    json body = json::parse(weak.body);
    body["weak_password"] = {{"reasons", {"length"}}};
    return jsonReply(422, body);
  }
  if (password->size() > kMaxPassword) {
    return authError(422, "validation_failed", "Password cannot be longer than 72 characters");
  }
  return std::nullopt;
}

std::string newCode() {
  // Rejection sampling keeps every one of the 10^6 codes equally likely.
  for (;;) {
    uint32_t value = 0;
    // Without random bytes the code would be predictable, so the process stops rather than hand
    // one out.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) std::abort();
    // 4294000000 is the largest multiple of 10^6 that fits in 32 bits. A draw of 4294000005 is
    // thrown away, since it would favour the low codes; 1000042 gives "000042", the padding
    // keeping six digits.
    if (value < 4294000000u) return fmt::format("{:06}", value % 1000000);
  }
}

// The user and the kind go into the hash with the code, so the same six digits stored for another
// user or for recovery instead of sign-up do not match. verify has to build the text in exactly
// this way.
std::string codeHash(const std::string& userId, CodeType type, const std::string& code) {
  return sha256Hex(userId + ":" + codeTypeText(type) + ":" + code);
}

}  // namespace

std::optional<std::string> normalizedEmail(const std::string& text) {
  if (text.empty() || text.size() > kMaxEmail) return std::nullopt;
  size_t at = text.find('@');
  if (at == 0 || at == std::string::npos || text.find('@', at + 1) != std::string::npos) return std::nullopt;
  size_t dot = text.find('.', at + 2);
  if (dot == std::string::npos || text.back() == '.') return std::nullopt;
  std::string out;
  // The unsigned type matters: with a signed char, UTF-8 bytes above 0x7f would be negative and
  // fail the control character test. Here they pass unchanged, and only A to Z are lowered.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == ',' || c == ';' || c == '<' || c == '>' || c == '"') return std::nullopt;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// A missing member and one of another type both give nothing; a caller that must tell them apart,
// as updateUser does, has to look at the body itself.
std::optional<std::string> textField(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The store, the mutex and the codec are kept by reference and must outlive the service. The decoy
// is hashed at the configured cost, so that checking against it takes as much work as checking a
// real hash made at that cost.
AuthService::AuthService(Store& store, std::mutex& mutex, const JwtCodec& jwt, std::string issuer,
                         AuthOptions options)
    : mutex_(mutex),
      store_(store),
      accounts_(store.db()),
      jwt_(jwt),
      issuer_(std::move(issuer)),
      options_(options),
      decoyHash_([&] {
        auto decoy = hashPassword("decoy", options.passwordCost);
        return decoy.ok() ? *decoy : std::string();
      }()) {}

// The caller holds the lock. Nothing returned means the code was stored and logged; otherwise the
// result is the answer to send. The interval is checked against one time per account, whichever
// kind of code is asked for.
std::optional<Reply> AuthService::sendCodeLocked(const AccountRow& account, CodeType type) {
  int64_t now = nowMs();
  int64_t wait = account.lastMailMs + options_.mailInterval.count() - now;
  if (account.lastMailMs != 0 && wait > 0) {
    // The wait is rounded up to whole seconds: with an interval of 60000 ms and a last mail 20500
    // ms ago, 39500 ms remain and the caller is told 40, not 39.
    return authError(429, "over_email_send_rate_limit",
                     fmt::format("For security purposes, you can only request this after {} seconds.",
                                 (wait + 999) / 1000));
  }
  std::string code = newCode();
  if (auto saved = accounts_.saveCode(account.userId, type, codeHash(account.userId, type, code),
                                      now + options_.codeLifetime.count());
      !saved.ok()) {
    return internalErrorReply(saved.error());
  }
  if (auto marked = accounts_.markMailSent(account.userId, type, rfc3339(now), now); !marked.ok()) {
    return internalErrorReply(marked.error());
  }
  // Development only: the code goes to the log instead of a mailbox.
  log::info("Devserver mail to {}: {} code: {}", account.email, codeTypeText(type), code);
  return std::nullopt;
}

// Creates an unconfirmed account, or gives an unconfirmed one a new password, and sends a code.
// The answer holds the user record without a session; that comes from verify.
Reply AuthService::signUp(const json& body) {
  auto email = normalizedEmail(textField(body, "email").value_or(""));
  if (!email) return invalidEmail();
  auto password = textField(body, "password");
  if (auto bad = checkPassword(password, "Signup requires a valid password")) return *bad;
  auto hash = hashPassword(*password, options_.passwordCost);
  if (!hash.ok()) return internalErrorReply(hash.error());

  // Taken after hashing, so that the slow scrypt run does not hold up the other requests sharing
  // this lock.
  std::lock_guard lock(mutex_);
  return inTransaction([&]() -> Reply {
    auto existing = accounts_.accountByEmail(*email);
    if (!existing.ok()) return internalErrorReply(existing.error());
    if (*existing && (*existing)->confirmedAt) return authError(422, "user_already_exists", "User already registered");
    std::string userId;
    if (*existing) {
      // Signing up again before confirming: the new password counts.
      userId = (*existing)->userId;
      if (auto set = accounts_.setPassword(userId, *hash); !set.ok()) return internalErrorReply(set.error());
    } else {
      auto id = store_.upsertUser(*email);
      if (!id.ok()) return internalErrorReply(id.error());
      userId = *id;
      // No confirmation time is set, which makes signInWithPassword refuse the account until a
      // code has been verified.
      if (auto saved = accounts_.saveAccount(userId, *hash, std::nullopt); !saved.ok()) {
        return internalErrorReply(saved.error());
      }
      if (auto profile = accounts_.ensureProfile(userId); !profile.ok()) return internalErrorReply(profile.error());
    }
    auto account = accounts_.accountById(userId);
    if (!account.ok() || !*account) return internalErrorReply(account.ok() ? Error("account vanished") : account.error());
    // A refusal here is a 4xx or 5xx answer, so inTransaction rolls back the steps above. Signing
    // up again within the mail interval therefore leaves the earlier password in place.
    if (auto refused = sendCodeLocked(**account, CodeType::signup)) return *refused;
    // Read again because sendCodeLocked has recorded the mail since the first read.
    auto updated = accounts_.accountById(userId);
    if (!updated.ok() || !*updated) return internalErrorReply(Error("account vanished"));
    log::info("Devserver signed up {}", *email);
    return jsonReply(200, userJson(**updated));
  });
}

Reply AuthService::signInWithPassword(const json& body) {
  auto email = normalizedEmail(textField(body, "email").value_or(""));
  auto password = textField(body, "password").value_or("");
  std::optional<AccountRow> account;
  if (email) {
    // Held for the lookup alone; it is released at the end of this block, and the row is copied
    // out for the password check.
    std::lock_guard lock(mutex_);
    auto found = accounts_.accountByEmail(*email);
    if (!found.ok()) return internalErrorReply(found.error());
    account = *found;
  }
  // Verified outside the lock: scrypt is slow on purpose.
  bool matches = verifyPassword(password, account ? account->passwordHash : decoyHash_);
  // Without an account the password was compared with the decoy, so a match means nothing and must
  // not let the caller in.
  if (!account || !matches || password.empty()) return invalidCredentials();
  // Tested after the password, so a caller who does not know it gets the same refusal whether or
  // not the address is confirmed.
  if (!account->confirmedAt) return authError(400, "email_not_confirmed", "Email not confirmed");
  std::lock_guard lock(mutex_);
  return openSessionLocked(account->userId, "password");
}

// Trades a code for a session, and confirms the address on the way. Recovery takes no new password
// here: the session it opens lets the user set one through updateUser.
Reply AuthService::verify(const json& body) {
  auto typeText = textField(body, "type").value_or("");
  if (typeText != "signup" && typeText != "recovery") {
    return authError(400, "validation_failed", "Verify requires a verification type of signup or recovery");
  }
  CodeType type = typeText == "signup" ? CodeType::signup : CodeType::recovery;
  auto email = normalizedEmail(textField(body, "email").value_or(""));
  if (!email) return invalidEmail();
  auto token = textField(body, "token");
  if (!token || token->empty()) return authError(400, "validation_failed", "Verify requires a token or a token hash");

  std::lock_guard lock(mutex_);
  auto account = accounts_.accountByEmail(*email);
  if (!account.ok()) return internalErrorReply(account.error());
  if (!*account) return invalidCode();
  const std::string userId = (*account)->userId;
  auto code = accounts_.codeOf(userId, type);
  if (!code.ok()) return internalErrorReply(code.error());
  if (!*code) return invalidCode();
  // The expiry instant itself already counts as expired.
  if (nowMs() >= (*code)->expiresMs || (*code)->attempts >= options_.maxCodeAttempts) {
    (void)accounts_.deleteCode(userId, type);
    return invalidCode();
  }
  // A token over 16 bytes is not hashed; it stays empty, fails the size test below and costs a try
  // like any other wrong guess.
  std::string given = token->size() <= 16 ? codeHash(userId, type, *token) : std::string();
  const std::string& want = (*code)->codeHash;
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides;
  // its time does not depend on where they differ. The failed try is recorded outside
  // inTransaction, which would undo the count on a 403 answer. With a limit of 5, four wrong
  // guesses are counted and the fifth deletes the code.
  if (given.size() != want.size() || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0) {
    // Each code survives only a few guesses: 10^6 codes, 5 tries.
    if ((*code)->attempts + 1 >= options_.maxCodeAttempts) {
      (void)accounts_.deleteCode(userId, type);
    } else {
      (void)accounts_.countFailedAttempt(userId, type);
    }
    return invalidCode();
  }
  // Using up the code, confirming and opening the session succeed or fail together, so a store
  // error leaves the code usable for another try.
  return inTransaction([&]() -> Reply {
    if (auto used = accounts_.deleteCode(userId, type); !used.ok()) return internalErrorReply(used.error());
    // A recovery code proves the address as well as a sign-up code does.
    if (auto confirmed = accounts_.confirm(userId, rfc3339(nowMs())); !confirmed.ok()) {
      return internalErrorReply(confirmed.error());
    }
    return openSessionLocked(userId, "otp");
  });
}

Reply AuthService::resend(const json& body) {
  if (textField(body, "type").value_or("") != "signup") {
    return authError(400, "validation_failed", "Only the signup code can be resent");
  }
  auto email = normalizedEmail(textField(body, "email").value_or(""));
  if (!email) return invalidEmail();
  std::lock_guard lock(mutex_);
  auto account = accounts_.accountByEmail(*email);
  if (!account.ok()) return internalErrorReply(account.error());
  // Unknown and already confirmed addresses get the same answer as others,
  // so that the answer does not tell which addresses have accounts.
  if (*account && !(*account)->confirmedAt) {
    // An unconfirmed account may still be refused by the mail interval.
    if (auto refused = sendCodeLocked(**account, CodeType::signup)) return *refused;
  }
  return jsonReply(200, json::object());
}

Reply AuthService::recover(const json& body) {
  auto text = textField(body, "email").value_or("");
  if (text.empty()) return authError(422, "validation_failed", "Password recovery requires an email");
  auto email = normalizedEmail(text);
  if (!email) return invalidEmail();
  std::lock_guard lock(mutex_);
  auto account = accounts_.accountByEmail(*email);
  if (!account.ok()) return internalErrorReply(account.error());
  // An unknown address skips the mail and falls through to the same empty 200 that follows a sent
  // code. Unconfirmed accounts are served too, since verifying the recovery code confirms them.
  if (*account) {
    if (auto refused = sendCodeLocked(**account, CodeType::recovery)) return *refused;
  }
  return jsonReply(200, json::object());
}

}  // namespace tolvar::devstack
