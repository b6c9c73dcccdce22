#pragma once

// Page 3 in two phases: first ask for a reset code for the e-mail; once it
// is sent, take the code and the new password (there is no way back from
// the second phase but a new screen).

#include "skiv/components/auth_form.h"

class QPushButton;

namespace skiv {

class ActionButton;

class PasswordResetForm : public AuthForm {
  Q_OBJECT

 public:
  PasswordResetForm(AuthFormContext context, QWidget* parent = nullptr);

  void sendPasswordResetLink();
  void resetPassword();
  bool tokenSent() const { return tokenSent_; }

 protected:
  void loadingChanged() override;

 private:
  void showPhase();

  // Phase 1.
  FormField* email_;
  ActionButton* sendButton_;
  QPushButton* backButton_;
  // Phase 2.
  FormField* token_;
  FormField* newPassword_;
  FormField* confirm_;
  ActionButton* resetButton_;

  bool tokenSent_ = false;
  bool showNewPassword_ = false;
  bool showConfirmPassword_ = false;
};

}  // namespace skiv
