/*
 * Shows the cached list of public or private portals as a column of cards, switching between a
 * spinner, an error text and the list. The constructor builds these three pages and subscribes to
 * the provider of the chosen kind. From then on follow() reads the provider's state at each change
 * and picks the page. It rebuilds the cards only when the list differs from the one last shown,
 * which shown_ remembers.
 */
#include "skiv/screens/portal_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/floating_back_button.h"
#include "skiv/components/portal_card.h"
#include "skiv/components/progress_spinner.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

namespace {

constexpr int kMaxWidth = 500;

}  // namespace

PortalScreen::PortalScreen(AppContext& app, bool isPublic, QWidget* parent)
    : QWidget(parent), app_(app), isPublic_(isPublic), stack_(new QStackedLayout), progress_(new QWidget),
      error_(new QLabel), list_(new QWidget), listLayout_(new QVBoxLayout(list_)) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("portalScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CustomAppBar(app));

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 16, 0, 16);
  auto* title = new QLabel(isPublic ? QStringLiteral("Public Portals") : QStringLiteral("Private Portals"));
  title->setObjectName(QStringLiteral("portalTitle"));
  title->setStyleSheet(QStringLiteral("color: %1; font-size: 26px; font-weight: 600;").arg(theme.primary.name()));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);

  auto* progressLayout = new QVBoxLayout(progress_);
  progressLayout->addWidget(new ProgressSpinner(theme.primary, 36), 0, Qt::AlignHCenter | Qt::AlignTop);
  stack_->addWidget(progress_);
  error_->setObjectName(QStringLiteral("portalError"));
  // Plain text keeps Qt from reading an error message that contains markup as rich text.
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  stack_->addWidget(error_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(4);
  empty_ = new QLabel(isPublic ? QStringLiteral("You have no public portals.")
                               : QStringLiteral("You have no private portals."));
  empty_->setObjectName(QStringLiteral("portalEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setStyleSheet(QStringLiteral("color: %1; padding: 24px;").arg(theme.onSurface.darker(140).name()));
  empty_->hide();
  listLayout_->addWidget(empty_);
  // This stretch has to stay the last item: it pushes the cards to the top, and follow() inserts
  // each card just ahead of it.
  listLayout_->addStretch();
  auto* scroll = new QScrollArea;
  scroll->setWidget(list_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Third page added, hence index 2. The scroll area is held in no member, so follow() selects it
  // by that number; a page added before it would shift the index.
  stack_->addWidget(scroll);
  column->addLayout(stack_, 1);

  auto* centre = new QWidget;
  centre->setLayout(column);
  centre->setMaximumWidth(kMaxWidth);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // With weights 1:100:1 the column takes nearly the whole width until it reaches kMaxWidth, then
  // the side stretches share the rest. In a window of 1000 pixels that leaves about 250 on either
  // side.
  row->addWidget(centre, 100);
  row->addStretch(1);
  layout->addLayout(row, 1);

  auto* back = new FloatingBackButton(this);
  connect(back, &QToolButton::clicked, this, [&app] { app.navigator.pop(); });

  auto& portals = app_.providers.portalProvider(isPublic_);
  // Connected ahead of watch(), so that a change it sets off is not missed. The direct follow()
  // covers a state already in the cache, for which no signal need come.
  connect(&portals, &CachedValueBase::changed, this, &PortalScreen::follow);
  portals.watch();
  follow();
}

void PortalScreen::follow() {
  const AsyncValue<QList<Portal>>& value = app_.providers.portalProvider(isPublic_).state();
  // Tested first, so an error hides the list even if the state still carries a value.
  if (value.hasError()) {
    error_->setText(QStringLiteral("Error: ") + value.error()->text());
    stack_->setCurrentWidget(error_);
    return;
  }
  if (!value.hasValue()) {
    // While a reload runs after an error, the error stays up instead of flashing the spinner; it
    // goes once a value arrives.
    if (!(value.isLoading() && stack_->currentWidget() == error_)) stack_->setCurrentWidget(progress_);
    return;
  }
  stack_->setCurrentIndex(2);
  // The page was switched just before, so an unchanged list reappears after an error with its
  // cards kept. An empty first list still passes, because an unset shown_ equals no list.
  if (shown_ && *shown_ == value.value()) return;
  shown_ = value.value();
  for (PortalCard* card : cards_) {
    listLayout_->removeWidget(card);
    // The card is freed only when control returns to the event loop, so it leaves the layout right
    // away.
    card->deleteLater();
  }
  cards_.clear();
  for (const Portal& portal : value.value()) {
    auto* card = new PortalCard(portal);
    // With the empty label and the stretch, count() is 2 and the first card goes in at 1, the next
    // at 2: the order of the list is kept.
    listLayout_->insertWidget(listLayout_->count() - 1, card);
    cards_.append(card);
  }
  // An empty list says so rather than look like one still loading.
  empty_->setVisible(cards_.isEmpty());
}

QString PortalScreen::errorText() const { return stack_->currentWidget() == error_ ? error_->text() : QString(); }

// isHidden() reflects the label's own flag. isVisible() would also be false while the screen
// itself is not yet shown.
QString PortalScreen::emptyText() const { return empty_->isHidden() ? QString() : empty_->text(); }

bool PortalScreen::showsProgress() const { return stack_->currentWidget() == progress_; }

QWidget* makePortalScreen(AppContext& app, bool isPublic) {
  return new AuthGuard(app, new PortalScreen(app, isPublic));
}

}  // namespace skiv
