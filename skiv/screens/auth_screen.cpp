#include "skiv/screens/auth_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

#include "skiv/app/app_icon.h"
#include "skiv/components/email_verification_form.h"
#include "skiv/components/login_form.h"
#include "skiv/components/matrix_rain_background.h"
#include "skiv/components/paged_view.h"
#include "skiv/components/password_reset_form.h"
#include "skiv/components/sign_up_form.h"
#include "skiv/components/text_controller.h"
#include "skiv/screens/screens.h"

namespace skiv {

namespace {

constexpr int kPageCount = 4;

// The logo, as large as its half of the box allows.
class Logo : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Never above the largest drawn size, where it would blur.
    const int side = std::min({width(), height(), 200}) * 3 / 5;
    const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
    p.drawPixmap(target, appIcon().pixmap(side, side));
  }
};

}  // namespace

AuthScreen::AuthScreen(AppContext& app, QWidget* parent)
    : QWidget(parent), app_(app), email_(new TextController(this)), pages_(new PagedView), box_(new QWidget(this)) {
  setObjectName(QStringLiteral("authContent"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(box_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new Logo, 1);
  row->addWidget(pages_, 1);
  for (int page = 0; page < kPageCount; ++page) pages_->addPage(makeForm(page));
  connect(pages_, &PagedView::pageSettled, this, [this](int from, int to) {
    if (from != to) pages_->replacePage(from, makeForm(from));
    focusFirstField();
  });
}

void AuthScreen::showEvent(QShowEvent*) { focusFirstField(); }

void AuthScreen::focusFirstField() {
  // The keyboard starts in the shown form's first field, so typing and
  // Tab work without a click.
  for (QLineEdit* edit : pages_->page(pages_->currentIndex())->findChildren<QLineEdit*>()) {
    if (edit->isVisible()) {
      edit->setFocus();
      return;
    }
  }
}

QWidget* AuthScreen::makeForm(int page) {
  const AuthFormContext context{app_, *email_, *pages_};
  switch (AuthPage(page)) {
    case AuthPage::login:
      return new LoginForm(context);
    case AuthPage::signUp:
      return new SignUpForm(context);
    case AuthPage::verification:
      return new EmailVerificationForm(context);
    case AuthPage::passwordReset:
      return new PasswordResetForm(context);
  }
  return new QWidget;
}

void AuthScreen::resizeEvent(QResizeEvent*) {
  // At most 0.9 of the width (up to 1000) and 0.6 of the height (up to 500), centred.
  const int w = std::min(width() * 9 / 10, 1000);
  const int h = std::min(height() * 6 / 10, 500);
  box_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

QWidget* makeAuthScreen(AppContext& app) {
  auto* screen = new MatrixRainBackground(new AuthScreen(app));
  screen->setObjectName(QStringLiteral("authScreen"));
  return screen;
}

}  // namespace skiv
