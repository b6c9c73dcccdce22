/*
 * Builds the registration form and sends it to the auth backend. The button and Enter in any field
 * both lead to registerAccount(), which checks the terms, then the confirmation, and then sends
 * the request; success moves on to the verification page. The accept text and the tick box share
 * one state, while the link beside them opens the terms through openTerms(). Two small widgets
 * private to this file supply the clickable text and the drawn box.
 */
#include "skiv/components/sign_up_form.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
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

namespace skiv {

namespace {

// A label that reports a click on it.
class ClickableLabel : public QLabel {
 public:
  ClickableLabel(const QString& text, std::function<void()> onClick) : QLabel(text), onClick_(std::move(onClick)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Only a left button released inside the label counts, so dragging off it cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

// A check box drawn to be seen on the dark theme: an outlined square that
// fills with the primary colour and shows a tick when checked.
class TickBox : public QCheckBox {
 public:
  TickBox() {
    setCursor(Qt::PointingHandCursor);
    setFixedSize(28, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& theme = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Leaves an 18 pixel square in the middle of the 28 pixel widget; the margin around it is room
    // for the focus disc.
    const QRectF box = QRectF(rect()).adjusted(5, 5, -5, -5);
    // The custom painting replaces the style's focus mark, so keyboard users need this translucent
    // disc, drawn first to lie beneath the box.
    if (hasFocus()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(theme.primary.red(), theme.primary.green(), theme.primary.blue(), 60));
      p.drawEllipse(QRectF(rect()));
    }
    p.setPen(QPen(isChecked() ? theme.primary : theme.onSurface, 2));
    p.setBrush(isChecked() ? theme.primary : QColor(Qt::transparent));
    p.drawRoundedRect(box, 2, 2);
    if (isChecked()) {
      p.setPen(QPen(theme.onPrimary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      const QPointF c = box.center();
      // Offsets from the centre: with the centre at (14, 14) the tick runs from (10, 14) down to
      // (13, 17) and up to (18, 11).
      p.drawPolyline(QPolygonF({c + QPointF(-4, 0), c + QPointF(-1, 3), c + QPointF(4, -3)}));
    }
  }
  // Makes the whole widget clickable, margin included, instead of the area the style would compute
  // for its own check box.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

SignUpForm::SignUpForm(AuthFormContext context, QWidget* parent) : AuthForm(context, "signUpForm", parent) {
  const Theme& theme = Theme::current();
  email_ = addEmailField(false);

  // Shared by both fields, so either eye button shows or hides the two passwords together. It
  // captures this and not the fields, which do not exist yet; they are looked up when the button
  // is clicked.
  auto toggle = [this] {
    showPassword_ = !showPassword_;
    password_->setObscured(!showPassword_);
    confirm_->setObscured(!showPassword_);
  };
  password_ = new FormField(QStringLiteral("Password"), lockIcon(theme.onSurface));
  password_->setObjectName(QStringLiteral("password"));
  password_->addVisibilityToggle(toggle);
  column()->addWidget(password_);
  confirm_ = new FormField(QStringLiteral("Confirm Password"), lockIcon(theme.onSurface));
  confirm_->setObjectName(QStringLiteral("confirmPassword"));
  // A confirmation that nobody compares confirms nothing: a typo in either
  // field would register a password the user does not know.
  confirm_->setValidator([this](const QString& text) { return validateSameAs(text, password_->text()); });
  confirm_->addVisibilityToggle(toggle);
  column()->addWidget(confirm_);

  auto* termsRow = new QHBoxLayout;
  termsRow->setSpacing(0);
  terms_ = new TickBox;
  terms_->setObjectName(QStringLiteral("termsAccepted"));
  termsRow->addWidget(terms_);
  // The box has no text of its own, so this label stands in for it and toggles it when clicked.
  auto* accept = new ClickableLabel(QStringLiteral("I accept the "), [this] { terms_->toggle(); });
  accept->setObjectName(QStringLiteral("termsText"));
  termsRow->addWidget(accept);
  // The href is only a placeholder that makes the text a link: openTerms() ignores it and takes
  // the address from the settings.
  auto* link = new QLabel(QStringLiteral("<a href=\"terms\" style=\"color: %1; text-decoration: underline;\">"
                                         "Terms of Service</a>")
                              .arg(theme.primary.name()));
  link->setObjectName(QStringLiteral("termsLink"));
  link->setTextFormat(Qt::RichText);
  // Includes the keyboard, so the link can be reached with Tab and opened with Enter. QLabel emits
  // linkActivated rather than opening the link itself, as external opening is off by default.
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setCursor(Qt::PointingHandCursor);
  connect(link, &QLabel::linkActivated, this, &SignUpForm::openTerms);
  termsRow->addWidget(link);
  termsRow->addStretch();
  column()->addLayout(termsRow);

  registerButton_ = new ActionButton(personAddIcon(theme.onPrimary), QStringLiteral("Register"));
  registerButton_->setObjectName(QStringLiteral("registerButton"));
  column()->addWidget(registerButton_);
  auto* toLogin = textButton(QStringLiteral("Already have an account? Login"));
  toLogin->setObjectName(QStringLiteral("toLogin"));
  column()->addWidget(toLogin, 0, Qt::AlignHCenter);

  connect(registerButton_, &QPushButton::clicked, this, &SignUpForm::registerAccount);
  for (FormField* field : {email_, password_, confirm_}) {
    connect(field, &FormField::submitted, this, &SignUpForm::registerAccount);
  }
  connect(toLogin, &QPushButton::clicked, this, [this] { switchTo(AuthPage::login); });
}

void SignUpForm::registerAccount() {
  if (isLoading()) return;  // Enter while the button is disabled
  // Comes before the field check, so with both the terms and the confirmation wrong the user sees
  // only this dialog.
  if (!terms_->isChecked()) {
    DialogManager::showDialog(this, QStringLiteral("Please accept the Terms of Service"), DialogType::error);
    return;
  }
  // Only the confirmation is checked here. It compares against password_, so two different entries
  // stop the request before loading starts.
  if (!validateAll({confirm_})) return;
  setLoading(true);
  context_.app.backend.auth().signUp(context_.email.text(), password_->text(), this, [this](Result<Done> result) {
    // Done first for both outcomes, so after a failure the form can be submitted again with its
    // contents kept.
    setLoading(false);
    if (!result) {
      showFailure(result.failure());
      return;
    }
    DialogManager::showDialog(this,
                              QStringLiteral("Registration successful! Please check your email for verification."),
                              DialogType::success);
    switchTo(AuthPage::verification);
  });
}

void SignUpForm::openTerms() {
  const QUrl url = context_.app.settings.termsUrl;
  // openUrl() returns false when the desktop could not open the address; the dialog then names the
  // address in its message.
  if (!QDesktopServices::openUrl(url)) {
    const Failure cause = failure(QStringLiteral("Could not launch %1").arg(url.toString()));
    DialogManager::showDialog(this, QStringLiteral("Could not open Terms of Service: ") + cause.text(),
                              DialogType::error);
  }
}

// Covers the button only. Enter in a field still reaches registerAccount(), which is why that
// method tests isLoading() itself.
void SignUpForm::loadingChanged() { registerButton_->setEnabled(!isLoading()); }

}  // namespace skiv
