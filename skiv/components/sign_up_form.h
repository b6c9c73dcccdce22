#pragma once

// Page 1: register a new account. The terms of service must be accepted
// first; the e-mail and passwords go to the service as typed, which has
// its own rules for them.

#include "skiv/components/auth_form.h"

class QCheckBox;

namespace skiv {

class ActionButton;

class SignUpForm : public AuthForm {
  Q_OBJECT

 public:
  SignUpForm(AuthFormContext context, QWidget* parent = nullptr);

  void registerAccount();  // `register`
  void openTerms();

 protected:
  void loadingChanged() override;

 private:
  FormField* email_;
  FormField* password_;
  FormField* confirm_;
  QCheckBox* terms_;
  ActionButton* registerButton_;
  bool showPassword_ = false;
};

}  // namespace skiv
