#pragma once

// Page 2: confirm the e-mail address with the code the service mailed, or
// have it sent again. One loading flag serves both buttons.

#include "skiv/components/auth_form.h"

namespace skiv {

class ActionButton;

class EmailVerificationForm : public AuthForm {
  Q_OBJECT

 public:
  EmailVerificationForm(AuthFormContext context, QWidget* parent = nullptr);

  void verifyEmail();
  void resendToken();

 protected:
  void loadingChanged() override;

 private:
  FormField* email_;
  FormField* token_;
  ActionButton* resendButton_;
  ActionButton* submitButton_;
};

}  // namespace skiv
