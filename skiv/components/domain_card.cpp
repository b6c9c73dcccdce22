/*
 * Shows one domain as a card whose marker and button mirror the state of the shared tunnel
 * controller. Each change signal runs follow, which recomputes both from that state, so the card
 * keeps no connection status of its own. A click goes through connectToDomain to the free function
 * of the same name, and the outcome comes back to finish, which reports a failure and invalidates
 * two providers.
 */
#include "skiv/components/domain_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/components/action_button.h"
#include "skiv/components/dialog.h"
#include "skiv/components/domain_connect.h"
#include "skiv/components/flag_emoji.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"

namespace skiv {

// The parameter is moved into domain_, so the body must read the member and not `domain`.
DomainCard::DomainCard(AppContext& app, Domain domain, bool isPublic, QWidget* parent)
    : QWidget(parent), app_(app), domain_(std::move(domain)), isPublic_(isPublic) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("domainCard"));
  setMaximumWidth(kMaxWidth);

  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new FlagLabel(domain_.region));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = new QLabel(domain_.name);
  name->setObjectName(QStringLiteral("domainName"));
  name->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 600;").arg(theme.primary.name()));
  auto* subnet = new QLabel(domain_.subnet);
  subnet->setObjectName(QStringLiteral("domainSubnet"));
  subnet->setStyleSheet(QStringLiteral("color: %1;").arg(theme.secondary.name()));
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(8);
  nameRow->addWidget(name);
  // Marks the card of the domain this machine is connected to.
  marker_ = new QLabel(QStringLiteral("Connected"));
  marker_->setObjectName(QStringLiteral("connectedMarker"));
  marker_->setStyleSheet(QStringLiteral("color: %1; border: 1px solid %1; border-radius: 8px; padding: 0px 6px; "
                                        "font-size: 11px;")
                             .arg(kStateGreen.name()));
  marker_->hide();
  nameRow->addWidget(marker_);
  nameRow->addStretch();
  texts->addLayout(nameRow);
  texts->addWidget(subnet);
  layout->addLayout(texts, 1);
  button_ = new ActionButton(powerIcon(theme.onPrimary), QStringLiteral("Connect"));
  button_->setObjectName(QStringLiteral("connectButton"));
  layout->addWidget(button_);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(new GlassCard(row));

  connect(button_, &QPushButton::clicked, this, &DomainCard::connectToDomain);
  connect(&app_.tolvar, &TolvarNotifier::changed, this, &DomainCard::follow);
  // Sets the marker and button for the present state, since a connection may already exist when
  // the card is built.
  follow();
}

// Asks for the marker's own hidden flag, so the answer also holds while the card or its window is
// not on screen.
bool DomainCard::isMarkedConnected() const { return !marker_->isHidden(); }

void DomainCard::follow() {
  const TolvarState& s = app_.tolvar.state();
  // The kind must match as well as the name, so a public and a private domain with equal names are
  // not both marked. Either a confirmed connection or a running tunnel is enough, and an unset
  // domain equals no name.
  const bool here = s.isPublic == isPublic_ &&
                    ((s.isConnected && s.domain == domain_.name) || (s.tunnelUp && s.tunnelDomain == domain_.name));
  marker_->setVisible(here);
  marker_->setText(s.isConnected ? QStringLiteral("Connected") : QStringLiteral("Tunnel up"));
  button_->setLoading(s.isBusy);
  // A tunnel the daemon runs counts as a connection, confirmed or not.
  button_->setEnabled(!s.isConnected && !s.tunnelUp && !s.isBusy);
}

void DomainCard::connectToDomain() {
  // The qualified name is needed because the member function hides the free one.
  skiv::connectToDomain(app_, domain_.name, domain_.region, isPublic_, this, [this](Result<Done> result) {
    finish(result ? std::nullopt : std::optional<Failure>(result.failure()));
  });
}

// Takes nullopt for success. The dialog returns at once, so the invalidations below do not wait
// for the user to close it.
void DomainCard::finish(const std::optional<Failure>& failure) {
  if (failure) {
    DialogManager::showDialog(this, QStringLiteral("Failed to connect to domain: ") + failure->text(),
                              DialogType::error);
  }
  app_.providers.skivProvider(isPublic_).invalidate();
  app_.providers.portalProvider(isPublic_).invalidate();
}

}  // namespace skiv
