/*
 * Draws a random verifier and hashes it into the challenge; the hash can't be reversed, so the
 * verifier itself must be kept.
 */
#include "skiv/backend/pkce.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace skiv {

QString newCodeVerifier() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // Leaves out the terminating NUL: 66 characters remain, so bounded() picks an index from 0 to
  // 65.
  constexpr quint32 kAlphabetSize = sizeof(kAlphabet) - 1;
  QString verifier;
  verifier.reserve(56);
  QRandomGenerator* random = QRandomGenerator::system();
  for (int i = 0; i < 56; ++i) {
    verifier.append(QLatin1Char(kAlphabet[random->bounded(kAlphabetSize)]));
  }
  return verifier;
}

QString codeChallenge(const QString& verifier) {
  const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace skiv
