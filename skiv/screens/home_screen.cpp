// The first signed-in screen: the app bar over a card that says who is
// signed in, the daemon's state and how many domains the backend lists.
// The domain cards and the connect flow grow from here.

#include <QLabel>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/glass_card.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

QWidget* makeHomeScreen(AppContext& app) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("homeScreen"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CustomAppBar(app));

  auto* body = new QWidget;
  auto* bodyLayout = new QVBoxLayout(body);
  auto* user = new QLabel;
  user->setObjectName(QStringLiteral("signedInAs"));
  auto* daemon = new QLabel;
  daemon->setObjectName(QStringLiteral("daemonState"));
  auto* domains = new QLabel;
  domains->setObjectName(QStringLiteral("domainCount"));
  for (QLabel* label : {user, daemon, domains}) bodyLayout->addWidget(label);
  auto* card = new GlassCard(body);
  card->setFixedWidth(480);
  auto* centre = new QVBoxLayout;
  centre->setContentsMargins(24, 24, 24, 24);
  centre->addWidget(card, 0, Qt::AlignLeft | Qt::AlignTop);
  centre->addStretch();
  layout->addLayout(centre, 1);

  auto showUser = [&app, user] {
    const UserState& state = app.providers.userProvider().state();
    user->setText(QStringLiteral("Signed in as %1").arg(state.user ? state.user->email : QString()));
  };
  auto showDaemon = [&app, daemon] {
    const TolvarState& s = app.tolvar.state();
    daemon->setText(QStringLiteral("Daemon: %1%2")
                        .arg(s.isRunning ? QStringLiteral("running") : QStringLiteral("stopped"),
                             s.isConnected ? QStringLiteral(", connected to ") + s.domain.value_or(QString())
                                           : QString()));
  };
  auto& publicDomains = app.providers.domainProvider(true);
  auto showDomains = [&publicDomains, domains] {
    const auto& value = publicDomains.state();
    if (value.hasError()) {
      domains->setText(QStringLiteral("Public domains: failed (%1)").arg(value.error()->text()));
    } else if (!value.hasValue()) {
      domains->setText(QStringLiteral("Public domains: loading"));
    } else {
      domains->setText(QStringLiteral("Public domains: %1").arg(value.value().size()));
    }
  };
  QObject::connect(&app.providers.userProvider(), &UserNotifier::changed, content, showUser);
  QObject::connect(&app.tolvar, &TolvarNotifier::changed, content, showDaemon);
  QObject::connect(&publicDomains, &CachedValueBase::changed, content, showDomains);
  publicDomains.watch();
  showUser();
  showDaemon();
  showDomains();
  return new AuthGuard(app, content);
}

}  // namespace skiv
