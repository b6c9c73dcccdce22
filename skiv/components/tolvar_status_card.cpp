/*
 * Shows the user's balance and this machine's connection, and turns the notifier's state into
 * texts, icons and a disconnect button. The widget decides nothing about the connection itself:
 * the notifier and the profile provider emit a change, and showConnection or showProfile reads the
 * whole state again and sets the labels from it. A click on the power button goes the other way,
 * into the notifier, and its effect comes back through the same signal. A wait that runs out
 * arrives separately, as pollGaveUp, and becomes a dialog.
 */
#include "skiv/components/tolvar_status_card.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/components/card_parts.h"
#include "skiv/components/dialog.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"
#include "skiv/components/portal_tile.h"
#include "skiv/components/progress_spinner.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"

namespace skiv {

namespace {

// Holds a character outside ASCII, so showMpHelp reads it with fromUtf8.
const char* const kMpHelp =
    "The MP (Measurement of Participation) system enables users to access Tolvar services without a subscription. "
    "Users can earn MP by self-hosting Tolvar Portals under public domains, with each Portal generating 1 MP per "
    "second. These MP are then consumed by the user\u2019s Public Skivs at the same rate. This system incentivizes "
    "community hosting and rewards users with continued access to the network in a decentralized, "
    "contribution-based model.";

}  // namespace

// Builds the rows first, connects the signals next and fills the labels last. The widgets are
// created without a parent; the layouts they are added to give them one.
DaemonStatusCard::DaemonStatusCard(AppContext& app, QWidget* parent)
    : QWidget(parent), app_(app), mp_(new ElidedLabel), publicTile_(new PortalTile(app, true)),
      privateTile_(new PortalTile(app, false)), connection_(new QWidget), spinner_(new ProgressSpinner(Theme::current().primary, 24)),
      stateIcon_(new QLabel), title_(new QLabel), domain_(new QLabel), address_(new QLabel),
      disconnect_(iconButton("disconnectButton", powerIcon(kStateRed), QStringLiteral("Disconnect"))) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("daemonStatusCard"));
  setMaximumWidth(kMaxWidth);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  // The MP row.
  auto* mpRow = new QHBoxLayout;
  mpRow->addWidget(iconLabel(walletIcon(theme.onSurface)));
  mpRow->addWidget(titleLabel(QStringLiteral("Your MP:"), theme.secondary));
  mp_->setObjectName(QStringLiteral("mpBalance"));
  mp_->setStyleSheet(QStringLiteral("color: %1; font-size: 26px; font-weight: 600;").arg(theme.primary.name()));
  mp_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The stretch gives the balance all the width the caption and the help button leave over.
  mpRow->addWidget(mp_, 1);
  QToolButton* help = iconButton("mpHelpButton", helpIcon(theme.onSurface), QStringLiteral("What is MP?"));
  mpRow->addWidget(help);
  column->addLayout(mpRow);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(theme.onSurface.darker(250).name()));
  column->addWidget(divider);
  column->addWidget(titleLabel(QStringLiteral("Your Portals:"), theme.onSurface));
  auto* tiles = new QHBoxLayout;
  tiles->addWidget(publicTile_, 1);
  tiles->addWidget(privateTile_, 1);
  column->addLayout(tiles);

  // The connection row: a spinner or a state icon, the title, the domain
  // and, whenever a tunnel may be up, the button that takes it down.
  auto* row = new QHBoxLayout(connection_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(spinner_);
  stateIcon_->setFixedSize(24, 24);
  row->addWidget(stateIcon_);
  title_->setObjectName(QStringLiteral("connectionTitle"));
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 600;").arg(theme.onSurface.name()));
  // Taking the spare width here pushes the domain, the address and the button to the right end of
  // the row.
  row->addWidget(title_, 1);
  domain_->setObjectName(QStringLiteral("connectedDomain"));
  domain_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 600;").arg(theme.primary.name()));
  row->addWidget(domain_);
  address_->setObjectName(QStringLiteral("overlayAddress"));
  address_->setToolTip(QStringLiteral("This machine's address in the domain"));
  address_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(theme.onSurface.name()));
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(address_);
  row->addWidget(disconnect_);
  // A fixed height keeps the card from changing size as the spinner, the icon, the address and the
  // button come and go.
  connection_->setFixedHeight(36);
  column->addWidget(connection_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new GlassCard(body));

  connect(help, &QToolButton::clicked, this, &DaemonStatusCard::showMpHelp);
  connect(disconnect_, &QToolButton::clicked, this, &DaemonStatusCard::disconnectFromDomain);
  connect(&app_.tolvar, &TolvarNotifier::changed, this, &DaemonStatusCard::showConnection);
  connect(&app_.tolvar, &TolvarNotifier::pollGaveUp, this, &DaemonStatusCard::tellPollGaveUp);
  auto& profile = app_.providers.userProfileProvider();
  connect(&profile, &CachedValueBase::changed, this, &DaemonStatusCard::showProfile);
  profile.watch();
  // The balance moves while portals run; the card keeps it current.
  profileRefresh_.setInterval(app_.settings.profileRefreshMs);
  // The timer does not touch the label: it only marks the profile as outdated, and showProfile
  // runs when the provider reports a change.
  connect(&profileRefresh_, &QTimer::timeout, this, [this] { app_.providers.userProfileProvider().invalidate(); });
  profileRefresh_.start();
  // The signals tell of later changes only, so both parts are filled once by hand from the state
  // as it is now.
  showProfile();
  showConnection();
}

void DaemonStatusCard::showProfile() {
  const AsyncValue<UserProfile>& value = app_.providers.userProfileProvider().state();
  // The error is tested first, so it wins over a balance if the provider should hold both.
  if (value.hasError()) {
    mp_->setText(QStringLiteral("Error"));
  } else if (value.hasValue()) {
    mp_->setText(QString::number(value.value().mp));
  } else {
    mp_->setText(QStringLiteral("Loading..."));
  }
  // The label may cut a long balance, so the text is repeated where it can be read whole.
  mp_->setToolTip(mp_->text());
}

// The order of the branches matters, because several flags can be set at once. After the daemon
// accepts a start, isBusy, connecting and tunnelUp are all true, and the title must still be
// "Connecting to"; once the backend confirms, isConnected joins tunnelUp and has to be tested
// before it. Busy without connecting covers a running disconnect and the first lookup at start-up.
void DaemonStatusCard::showConnection() {
  const TolvarState& s = app_.tolvar.state();
  const QString tunnelDomain = s.tunnelDomain.value_or(QStringLiteral("Unknown"));
  QString title;
  QString domain;
  QIcon icon;
  if (s.isBusy && s.connecting) {
    title = QStringLiteral("Connecting to %1\u2026").arg(tunnelDomain);
  } else if (s.isBusy) {
    title = QStringLiteral("......");
  } else if (s.isConnected) {
    title = QStringLiteral("Connected To");
    domain = s.domain.value_or(QStringLiteral("Unknown"));
    icon = checkCircleIcon(kStateGreen);
  } else if (s.tunnelUp) {
    // The daemon runs the tunnel but the backend never confirmed it.
    title = QStringLiteral("Tunnel up, not confirmed:");
    domain = tunnelDomain;
    icon = warningIcon(kStateAmber);
  } else {
    // Not connected is where every user starts: no alarm colour.
    title = QStringLiteral("Disconnected");
    icon = powerIcon(Theme::current().onSurface.darker(160));
  }
  spinner_->setVisible(s.isBusy);
  stateIcon_->setVisible(!s.isBusy);
  // While busy no icon was chosen, and the hidden label simply keeps its old one.
  if (!s.isBusy) stateIcon_->setPixmap(icon.pixmap(24, 24));
  title_->setText(title);
  domain_->setText(domain);
  domain_->setVisible(!domain.isEmpty());
  // Once the daemon has told it: the address a peer reaches this machine at.
  const QString address = s.isConnected && s.overlayAddress ? *s.overlayAddress : QString();
  address_->setText(address);
  address_->setVisible(!address.isEmpty());
  // Offered whenever the daemon may be carrying this machine's traffic, and
  // only when the controller would take it.
  const bool mayDisconnect = s.isConnected || s.tunnelUp;
  // A start the daemon has not yet accepted has neither flag, so there is no button. Once tunnelUp
  // is set during connecting, it appears, since TolvarNotifier::disconnect then ends the wait for
  // confirmation. During a disconnect, connecting is false and the button goes, because a second
  // request would be answered as busy.
  disconnect_->setVisible(mayDisconnect && (!s.isBusy || s.connecting));
}

QString DaemonStatusCard::mpText() const { return mp_->text(); }

QString DaemonStatusCard::connectionTitle() const { return title_->text(); }

QString DaemonStatusCard::connectedDomain() const { return domain_->text(); }

// isVisibleTo asks whether the label would show if the card did, so the answer is right even while
// the card itself is not on screen.
QString DaemonStatusCard::overlayAddress() const { return address_->isVisibleTo(this) ? address_->text() : QString(); }

void DaemonStatusCard::disconnectFromDomain() {
  // Capturing this reference by reference binds the callback to the AppContext itself, not to the
  // local name, so it stays valid after this function returns.
  AppContext& app = app_;
  app_.tolvar.disconnect(this, [this, &app](Result<Done> result) {
    if (!result) {
      DialogManager::showDialog(this, QStringLiteral("Failed to disconnect from domain: ") + result.failure().text(),
                                DialogType::error);
    }
    // Reached after a failure as well: both kinds of skiv are fetched anew whatever the daemon
    // answered.
    app.providers.skivProvider(true).invalidate();
    app.providers.skivProvider(false).invalidate();
  });
}

void DaemonStatusCard::showMpHelp() { DialogManager::showDialog(this, QString::fromUtf8(kMpHelp), DialogType::info); }

// Picks one of three messages. For a connect, the notifier has already tried to stop the tunnel
// before it emits the signal, and an acknowledged stop clears tunnelUp. A flag still set here
// therefore means that the stop failed or was refused, and the user is told that traffic may still
// enter the tunnel.
void DaemonStatusCard::tellPollGaveUp(bool connecting) {
  // The controller has stopped waiting; without a word here the card would
  // just fall back to its previous state. Told once, by the card in view.
  if (!isVisible()) return;
  const QString seconds = QString::number(app_.tolvar.pollLimit());
  const QString message = connecting
                              ? (app_.tolvar.state().tunnelUp
                                     ? QStringLiteral(
                                           "The connection was not confirmed within %1 seconds, and the tunnel could "
                                           "not be closed: this machine's traffic may still go into it. Press the "
                                           "power button to disconnect; the daemon log (the terminal button at the "
                                           "top) says what went wrong.")
                                           .arg(seconds)
                                     : QStringLiteral(
                                           "The connection was not confirmed within %1 seconds, so the tunnel was "
                                           "closed. The daemon log (the terminal button at the top) says what went "
                                           "wrong; press Connect to try again.")
                                           .arg(seconds))
                              : QStringLiteral(
                                    "The disconnection was not confirmed within %1 seconds. The daemon log (the "
                                    "terminal button at the top) says what went wrong; press the power button to try "
                                    "again.")
                                    .arg(seconds);
  DialogManager::showDialog(this, message, DialogType::warning);
}

}  // namespace skiv
