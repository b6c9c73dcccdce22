/*
 * Builds the sign-in page and runs the sign-in. The constructor stacks the two fields, the button
 * and three links to other pages in the form's column, then routes the button and both fields'
 * submit signals to login(). That validates, turns loading on and starts the request; the callback
 * turns loading off and either shows the failure or opens the home screen.
 */
#include "skiv/components/login_form.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/backend/backend_client.h"
#include "skiv/components/action_button.h"
#include "skiv/components/form_field.h"
#include "skiv/components/icons.h"
#include "skiv/components/text_controller.h"
#include "skiv/components/validators.h"
#include "skiv/screens/screens.h"

namespace skiv {

LoginForm::LoginForm(AuthFormContext context, QWidget* parent) : AuthForm(context, "loginForm", parent) {
  const Theme& theme = Theme::current();
  email_ = addEmailField(true);

  password_ = new FormField(QStringLiteral("Password"), lockIcon(theme.onSurface));
  password_->setObjectName(QStringLiteral("password"));
  password_->setValidator(validatePassword);
  password_->addVisibilityToggle([this] {
    // The flag flips first and the field gets its opposite: the first press makes it true and
    // calls setObscured(false).
    showPassword_ = !showPassword_;
    password_->setObscured(!showPassword_);
  });
  column()->addWidget(password_);

  loginButton_ = new ActionButton(loginIcon(theme.onPrimary), QStringLiteral("Login"));
  loginButton_->setObjectName(QStringLiteral("loginButton"));
  column()->addWidget(loginButton_);

  auto* signUp = textButton(QStringLiteral("Don't have an account? Sign up"));
  signUp->setObjectName(QStringLiteral("toSignUp"));
  auto* verify = textButton(QStringLiteral("Need to verify email?"));
  verify->setObjectName(QStringLiteral("toVerification"));
  auto* forgot = textButton(QStringLiteral("Forgot password?"));
  forgot->setObjectName(QStringLiteral("toPasswordReset"));
  // The alignment keeps each link at its own width instead of stretching it across the column.
  for (QPushButton* b : {signUp, verify, forgot}) column()->addWidget(b, 0, Qt::AlignHCenter);

  connect(loginButton_, &QPushButton::clicked, this, &LoginForm::login);
  for (FormField* field : {email_, password_}) connect(field, &FormField::submitted, this, &LoginForm::login);
  connect(signUp, &QPushButton::clicked, this, [this] { switchTo(AuthPage::signUp); });
  connect(verify, &QPushButton::clicked, this, [this] { switchTo(AuthPage::verification); });
  connect(forgot, &QPushButton::clicked, this, [this] { switchTo(AuthPage::passwordReset); });
}

void LoginForm::login() {
  // An invalid field ends the attempt before loading starts, so there is nothing to undo.
  if (!validateAll({email_, password_})) return;
  setLoading(true);
  // The callback holds a reference to this object, not a copy, so it must outlive the request.
  AppContext& app = context_.app;
  app.backend.auth().signInWithPassword(context_.email.text(), password_->text(), this,
                                        [this, &app](Result<SessionPtr> result) {
                                          // Comes before the result is examined, so that a failed
                                          // attempt does not leave the button in its loading
                                          // state.
                                          setLoading(false);
                                          if (!result) {
                                            showFailure(result.failure());
                                            return;
                                          }
                                          openHomeScreen(app, this, HomeRoute::replaceTop);
                                        });
}

void LoginForm::loadingChanged() { loginButton_->setLoading(isLoading()); }

}  // namespace skiv
