#pragma once

// Proof Key for Code Exchange: sign-up and recovery mails carry a code that
// only this installation can exchange, because only it holds the verifier.

#include <QByteArray>
#include <QString>

namespace skiv {

// 56 characters from the unreserved URL alphabet, from the system's
// cryptographic random source.
QString newCodeVerifier();

// base64url(SHA-256(verifier)) without padding: the "s256" method.
QString codeChallenge(const QString& verifier);

}  // namespace skiv
