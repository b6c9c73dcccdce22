#include "skiv/components/custom_appbar.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "skiv/app/app_context.h"
#include "skiv/app/app_icon.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/backend/backend_client.h"
#include "skiv/components/dialog.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

CustomAppBar::CustomAppBar(AppContext& app, QWidget* parent)
    : QWidget(parent), app_(app), planChip_(new QPushButton) {
  const Theme& theme = Theme::current();
  setFixedHeight(kHeight);
  setObjectName(QStringLiteral("customAppBar"));

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 0, 12, 0);
  layout->setSpacing(8);

  auto* icon = new QLabel;
  icon->setPixmap(appIcon().pixmap(32, 32));
  icon->setFixedSize(32, 32);
  layout->addWidget(icon);

  planChip_->setObjectName(QStringLiteral("planChip"));
  planChip_->setCursor(Qt::PointingHandCursor);
  planChip_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 8px;"
                                          " padding: 4px 10px; background: transparent; }")
                               .arg(theme.secondary.name()));
  planChip_->hide();
  layout->addWidget(planChip_);
  layout->addStretch(1);

  auto link = [&](const QString& text, const QUrl& url) {
    auto* button = new QPushButton(text);
    button->setObjectName(text.toLower());
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    button->setFont(font);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; }")
                              .arg(theme.primary.name()));
    // Handed to the system without waiting; a failure shows nothing.
    connect(button, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
    layout->addWidget(button);
  };
  link(QStringLiteral("Help"), app_.settings.websiteUrl);
  link(QStringLiteral("Console"), app_.settings.consoleUrl);

  auto iconButton = [&](const char* name, const QIcon& glyph) {
    auto* button = new QToolButton;
    button->setObjectName(QLatin1String(name));
    button->setIcon(glyph);
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(button);
    return button;
  };
  QToolButton* network = iconButton("networkButton", networkIcon(theme.primary));
  network->setToolTip(QStringLiteral("Network"));
  QToolButton* daemon = iconButton("daemonButton", terminalIcon(theme.primary));
  daemon->setToolTip(QStringLiteral("Daemon"));
  QToolButton* signOut = iconButton("logoutButton", logoutIcon(theme.primary));
  signOut->setToolTip(QStringLiteral("Sign out"));

  connect(planChip_, &QPushButton::clicked, this, &CustomAppBar::refreshSubscriptionTier);
  connect(network, &QToolButton::clicked, this, [this] { app_.navigator.push(makeNetworkScreen(app_)); });
  connect(daemon, &QToolButton::clicked, this, [this] { app_.navigator.push(makeDaemonScreen(app_)); });
  connect(signOut, &QToolButton::clicked, this, &CustomAppBar::logout);
  auto& tier = app_.providers.userServiceTierProvider();
  connect(&tier, &CachedValueBase::changed, this, &CustomAppBar::showTier);
  tier.watch();
  showTier();
}

void CustomAppBar::showTier() {
  // A reload keeps the last tier loaded; one never loaded (or failed) and
  // a number without a plan show no chip.
  const auto& value = app_.providers.userServiceTierProvider().state().valueOrNull();
  const auto& labels = app_.settings.planLabels;
  if (value && *value >= 0 && *value < static_cast<int>(labels.size())) {
    planChip_->setText(labels[static_cast<size_t>(*value)]);
    planChip_->show();
  } else {
    planChip_->hide();
  }
}

QString CustomAppBar::planLabel() const { return planChip_->isHidden() ? QString() : planChip_->text(); }

void CustomAppBar::refreshSubscriptionTier() {
  app_.providers.userServiceTierProvider().invalidate();
  DialogManager::showDialog(this, QStringLiteral("Subscription tier refreshed"), DialogType::success);
}

void CustomAppBar::logout() {
  const TolvarState& s = app_.tolvar.state();
  if (!s.isConnected && !s.tunnelUp && !s.connecting) {
    signOut();
    return;
  }
  // The tunnel belongs to this user's account: it must not stay up for the
  // next one to sign in. Ask first, since signing out now ends it.
  const QString domain = s.isConnected ? s.domain.value_or(s.tunnelDomain.value_or(QStringLiteral("Unknown")))
                                       : s.tunnelDomain.value_or(QStringLiteral("Unknown"));
  MessageDialog* ask = DialogManager::showDialog(
      this, QStringLiteral("This machine is connected to %1. Signing out disconnects it first.").arg(domain),
      DialogType::warning);
  if (!ask) return;
  QPointer<QWidget> window = this->window();
  AppContext& app = app_;
  ask->addChoice(QStringLiteral("Disconnect and sign out"), QStringLiteral("Cancel"), [window, &app] {
    if (!window) return;
    app.tolvar.disconnect(window, [window, &app](Result<Done> result) {
      app.providers.skivProvider(true).invalidate();
      app.providers.skivProvider(false).invalidate();
      if (!result) {
        // Still connected: the user stays signed in and sees why.
        DialogManager::showDialog(window, QStringLiteral("Failed to disconnect from domain: ") + result.failure().text(),
                                  DialogType::error);
        return;
      }
      signOutOf(app, window);
    });
  });
}

void CustomAppBar::signOut() { signOutOf(app_, window()); }

void CustomAppBar::signOutOf(AppContext& app, QWidget* window) {
  // The sign-out event replaces this bar's screen before the service has
  // answered, so a failure is shown over the window, on whatever screen is
  // current then: a stored session that could not be removed must be heard of.
  app.backend.auth().signOut(window, [window](Result<Done> result) {
    if (result) return;  // the guards follow the sign-out event
    // The service's own words for a refusal; the text form for the rest.
    const Failure& f = result.failure();
    DialogManager::showDialog(window, f.status > 0 ? f.message : f.text(), DialogType::error);
  });
}

void CustomAppBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setClipRect(rect());
  backdrop_.paint(painter, *this, rect());
  QColor surface = Theme::current().surface;
  surface.setAlpha(100);
  painter.fillRect(rect(), surface);
}

}  // namespace skiv
