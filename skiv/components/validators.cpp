#include "skiv/components/validators.h"

#include <QRegularExpression>

namespace skiv {

QString validateEmail(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("Please enter your email");
  // Anchored at the start only: a trailing blank or a second dotted label
  // passes, a leading blank or a hyphen in the first label after the at
  // sign does not.
  static const QRegularExpression shape(
      QStringLiteral(R"(^[a-zA-Z0-9.a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9]+\.[a-zA-Z]+)"));
  if (!shape.match(text).hasMatch()) return QStringLiteral("Please enter a valid email");
  return {};
}

QString validatePassword(const QString& text) { return validateRequired(text, QStringLiteral("Password is required")); }

QString validateRequired(const QString& text, const QString& message) { return text.isEmpty() ? message : QString(); }

QString validateConfirmation(const QString& text, const QString& password) {
  if (text.isEmpty()) return QStringLiteral("Confirm Password is required");
  return validateSameAs(text, password);
}

QString validateSameAs(const QString& text, const QString& password) {
  return text != password ? QStringLiteral("Passwords do not match") : QString();
}

}  // namespace skiv
