/*
 * Builds a form with an address and a token and runs two requests from it: one checks the token
 * and opens the home screen, the other asks for a new token. Both follow the same path: return if
 * a request is running, set the loading flag, send, and clear the flag first thing in the reply.
 * The address sent is read from the shared form context, not from the field object created here.
 */
#include "skiv/components/email_verification_form.h"

#include <QHBoxLayout>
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

EmailVerificationForm::EmailVerificationForm(AuthFormContext context, QWidget* parent)
    : AuthForm(context, "emailVerificationForm", parent) {
  const Theme& theme = Theme::current();
  email_ = addEmailField(true);
  token_ = new FormField(QStringLiteral("Verification Token"), tokenIcon(theme.onSurface));
  token_->setObjectName(QStringLiteral("token"));
  token_->setValidator([](const QString& text) {
    return validateRequired(text, QStringLiteral("Please enter the verification token"));
  });
  column()->addWidget(token_);

  auto* buttons = new QHBoxLayout;
  resendButton_ = new ActionButton(sendIcon(theme.onPrimary), QStringLiteral("Resend Token"));
  resendButton_->setObjectName(QStringLiteral("resendButton"));
  submitButton_ = new ActionButton(checkIcon(theme.onPrimary), QStringLiteral("Submit"));
  submitButton_->setObjectName(QStringLiteral("submitButton"));
  buttons->addStretch();
  buttons->addWidget(resendButton_);
  buttons->addStretch();
  buttons->addWidget(submitButton_);
  buttons->addStretch();
  column()->addLayout(buttons);
  auto* back = textButton(QStringLiteral("Back to Login"));
  back->setObjectName(QStringLiteral("toLogin"));
  column()->addWidget(back, 0, Qt::AlignHCenter);

  connect(resendButton_, &QPushButton::clicked, this, &EmailVerificationForm::resendToken);
  connect(submitButton_, &QPushButton::clicked, this, &EmailVerificationForm::verifyEmail);
  // Enter in either field verifies; a new token is requested by its button only.
  for (FormField* field : {email_, token_}) {
    connect(field, &FormField::submitted, this, &EmailVerificationForm::verifyEmail);
  }
  connect(back, &QPushButton::clicked, this, [this] { switchTo(AuthPage::login); });
}

void EmailVerificationForm::verifyEmail() {
  // Disabled buttons alone would not stop a second request, since Enter in a field also ends up
  // here.
  if (isLoading()) return;
  if (!validateAll({email_, token_})) return;
  setLoading(true);
  AppContext& app = context_.app;
  app.backend.auth().verifyOtp(
      context_.email.text(), token_->text(), OtpType::signup, this, [this, &app](Result<SessionPtr> result) {
        // Cleared before the result is looked at, so a failure leaves the form ready for another
        // try.
        setLoading(false);
        if (!result) {
          showFailure(result.failure());
          return;
        }
        DialogManager::showDialog(this, QStringLiteral("Email verified successfully"), DialogType::success);
        openHomeScreen(app, this, HomeRoute::replaceTop);
      });
}

// Leaves the validators out, so it works while the token field is still empty. Success is shown
// only by the buttons coming back.
void EmailVerificationForm::resendToken() {
  if (isLoading()) return;
  setLoading(true);
  context_.app.backend.auth().resendSignUpCode(context_.email.text(), this, [this](Result<Done> result) {
    setLoading(false);
    if (!result) showFailure(result.failure());
  });
}

// Both buttons go off together, so a resend cannot overlap a verification.
void EmailVerificationForm::loadingChanged() {
  resendButton_->setEnabled(!isLoading());
  submitButton_->setEnabled(!isLoading());
}

}  // namespace skiv
