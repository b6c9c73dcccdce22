/*
 * Builds both halves of a password reset in one column and lets tokenSent_ decide which half is
 * visible. sendPasswordResetLink() requests a code and, on success, sets tokenSent_ and calls
 * showPhase(). resetPassword() then has the code verified, changes the password and opens the home
 * screen. Both methods test isLoading() and tokenSent_ before anything else, so a request starts
 * neither during another one nor in the wrong phase.
 */
#include "skiv/components/password_reset_form.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/backend/backend_client.h"
#include "skiv/components/action_button.h"
#include "skiv/components/dialog.h"
#include "skiv/components/form_field.h"
#include "skiv/components/icons.h"
#include "skiv/components/text_controller.h"
#include "skiv/components/validators.h"
#include "skiv/screens/screens.h"

namespace skiv {

PasswordResetForm::PasswordResetForm(AuthFormContext context, QWidget* parent)
    : AuthForm(context, "passwordResetForm", parent) {
  const Theme& theme = Theme::current();
  email_ = addEmailField(true);
  sendButton_ = new ActionButton(sendIcon(theme.onPrimary), QStringLiteral("Send Reset Link"));
  sendButton_->setObjectName(QStringLiteral("sendResetButton"));
  column()->addWidget(sendButton_);
  backButton_ = textButton(QStringLiteral("Back to Login"));
  backButton_->setObjectName(QStringLiteral("toLogin"));
  column()->addWidget(backButton_, 0, Qt::AlignHCenter);

  token_ = new FormField(QStringLiteral("Password Reset Token"), lockIcon(theme.onSurface));
  token_->setObjectName(QStringLiteral("token"));
  // Only an empty check happens here; whether the code is right is learned from verifyOtp() in
  // resetPassword().
  token_->setValidator([](const QString& text) {
    return validateRequired(text, QStringLiteral("Please enter the password reset token"));
  });
  newPassword_ = new FormField(QStringLiteral("New Password"), lockIcon(theme.onSurface));
  newPassword_->setObjectName(QStringLiteral("newPassword"));
  newPassword_->setValidator(validatePassword);
  newPassword_->addVisibilityToggle([this] {
    showNewPassword_ = !showNewPassword_;
    newPassword_->setObscured(!showNewPassword_);
  });
  confirm_ = new FormField(QStringLiteral("Confirm Password"), lockIcon(theme.onSurface));
  confirm_->setObjectName(QStringLiteral("confirmPassword"));
  // Reads newPassword_ at the moment of validation, so an edit to the first field after this one
  // was filled in is still compared.
  confirm_->setValidator([this](const QString& text) { return validateConfirmation(text, newPassword_->text()); });
  confirm_->addVisibilityToggle([this] {
    showConfirmPassword_ = !showConfirmPassword_;
    confirm_->setObscured(!showConfirmPassword_);
  });
  resetButton_ = new ActionButton(checkIcon(theme.onPrimary), QStringLiteral("Reset Password"));
  resetButton_->setObjectName(QStringLiteral("resetButton"));
  // The list type is spelled out because the elements are FormField and ActionButton pointers,
  // from which no common type can be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{token_, newPassword_, confirm_, resetButton_})
    column()->addWidget(w);

  connect(sendButton_, &QPushButton::clicked, this, &PasswordResetForm::sendPasswordResetLink);
  connect(email_, &FormField::submitted, this, &PasswordResetForm::sendPasswordResetLink);
  connect(backButton_, &QPushButton::clicked, this, [this] { switchTo(AuthPage::login); });
  connect(resetButton_, &QPushButton::clicked, this, &PasswordResetForm::resetPassword);
  // Enter in a field of the second phase acts like the button, so resetPassword() has to do its
  // own checks rather than rely on the button being disabled.
  for (FormField* field : {token_, newPassword_, confirm_}) {
    connect(field, &FormField::submitted, this, &PasswordResetForm::resetPassword);
  }
  // Has to come last: showPhase() goes through the widgets of both phases, and these pointers have
  // no value until created above.
  showPhase();
}

void PasswordResetForm::showPhase() {
  for (QWidget* w : std::initializer_list<QWidget*>{email_, sendButton_, backButton_}) w->setVisible(!tokenSent_);
  for (QWidget* w : std::initializer_list<QWidget*>{token_, newPassword_, confirm_, resetButton_}) {
    w->setVisible(tokenSent_);
  }
  // The field that had the focus may just have been hidden, so typing continues in the token
  // field. The isVisible() test skips this when the form is not on screen, as in the constructor.
  if (tokenSent_ && isVisible()) token_->edit()->setFocus();
}

void PasswordResetForm::sendPasswordResetLink() {
  if (isLoading() || tokenSent_) return;
  // Only the e-mail is validated, since the fields of the second phase are still hidden and empty.
  if (!validateAll({email_})) return;
  setLoading(true);
  context_.app.backend.auth().resetPasswordForEmail(context_.email.text(), this, [this](Result<Done> result) {
    // Loading ends before the result is looked at, so a failed request leaves the form ready for
    // another try, still in the first phase.
    setLoading(false);
    if (!result) {
      showFailure(result.failure());
      return;
    }
    tokenSent_ = true;
    showPhase();
  });
}

void PasswordResetForm::resetPassword() {
  if (isLoading() || !tokenSent_) return;
  if (!validateAll({token_, newPassword_, confirm_})) return;
  setLoading(true);
  AppContext& app = context_.app;
  // Taken now because the update is sent only after the code has been verified: what goes out is
  // the text that passed validation, even if the field is edited meanwhile.
  const QString password = newPassword_->text();
  // The recovery code gives the session that the password change needs.
  app.backend.auth().verifyOtp(context_.email.text(), token_->text(), OtpType::recovery, this,
                               [this, &app, password](Result<SessionPtr> verified) {
                                 if (!verified) {
                                   // Loading stays on from the verification into the update, so
                                   // each way out of the two nested callbacks has to end it: here
                                   // when the code is refused, below once the update has answered.
                                   setLoading(false);
                                   showFailure(verified.failure());
                                   return;
                                 }
                                 app.backend.auth().updatePassword(password, this, [this, &app](Result<Done> updated) {
                                   setLoading(false);
                                   if (!updated) {
                                     showFailure(updated.failure());
                                     return;
                                   }
                                   DialogManager::showDialog(this, QStringLiteral("Password reset successful"),
                                                             DialogType::success);
                                   openHomeScreen(app, this, HomeRoute::push);
                                 });
                               });
}

void PasswordResetForm::loadingChanged() {
  sendButton_->setEnabled(!isLoading());
  resetButton_->setEnabled(!isLoading());
}

}  // namespace skiv
