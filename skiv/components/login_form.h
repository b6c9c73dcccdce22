#pragma once

// Page 0: sign in with e-mail and password. The button stays pressable
// while a sign-in runs (a second press is a second sign-in); its label
// gives way to a progress indicator meanwhile.

#include "skiv/components/auth_form.h"

namespace skiv {

class ActionButton;

class LoginForm : public AuthForm {
  Q_OBJECT

 public:
  LoginForm(AuthFormContext context, QWidget* parent = nullptr);

  void login();

 protected:
  void loadingChanged() override;

 private:
  FormField* email_;
  FormField* password_;
  ActionButton* loginButton_;
  bool showPassword_ = false;
};

}  // namespace skiv
