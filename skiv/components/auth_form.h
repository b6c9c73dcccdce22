#pragma once

// What the four authentication forms share: the screen's e-mail text and
// page controller, a column inside a frosted card that scrolls when the
// screen is low, the loading flag, and how a failure is told.

#include <QWidget>

#include "skiv/backend/result.h"

class QVBoxLayout;

namespace skiv {

struct AppContext;
class FormField;
class PagedView;
class TextController;

// The pages of the authentication screen, in their fixed order.
enum class AuthPage { login = 0, signUp = 1, verification = 2, passwordReset = 3 };

struct AuthFormContext {
  AppContext& app;
  TextController& email;  // one e-mail for every form
  PagedView& pages;       // the page controller
};

class AuthForm : public QWidget {
  Q_OBJECT

 public:
  AuthForm(AuthFormContext context, const char* name, QWidget* parent = nullptr);

  bool isLoading() const { return isLoading_; }

 protected:
  QVBoxLayout* column() const { return column_; }
  // The "Email" field on the shared text, with or without the e-mail check.
  FormField* addEmailField(bool validated);
  void switchTo(AuthPage page);
  void setLoading(bool loading);
  // The service's own message for a refusal, the text form for the rest.
  void showFailure(const Failure& failure);
  // Buttons follow the flag here.
  virtual void loadingChanged() {}

  AuthFormContext context_;

 private:
  QVBoxLayout* column_;
  bool isLoading_ = false;
};

}  // namespace skiv
