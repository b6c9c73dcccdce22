#pragma once

// The checks of the authentication forms. Each returns the message shown
// under its field, or an empty text when the input passes. Texts are
// checked as typed: nothing is trimmed.

#include <QString>

namespace skiv {

// Empty: "Please enter your email". Otherwise the text must *begin* with
// something shaped like local@label.letters; what follows is not looked at.
QString validateEmail(const QString& text);
// Empty: "Password is required".
QString validatePassword(const QString& text);
// Empty: `message`.
QString validateRequired(const QString& text, const QString& message);
// Empty: "Confirm Password is required"; different from `password`:
// "Passwords do not match".
QString validateConfirmation(const QString& text, const QString& password);
// Only that the two agree: "Passwords do not match".
QString validateSameAs(const QString& text, const QString& password);

}  // namespace skiv
