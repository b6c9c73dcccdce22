/*
 * Turns the provider's state for one kind of domain into one of three stacked pages: a spinner, an
 * error text or a scrolling column of cards. A change in the provider runs follow(), which picks
 * the page and rebuilds the cards only if the domains differ from those in shown_. The last search
 * text and regions are stored, so applyFilter() can run both when the filter changes and after a
 * rebuild. Filtering hides cards instead of removing them, so cards_ keeps the full list.
 */
#include "skiv/components/domain_list.h"

#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/components/domain_card.h"
#include "skiv/components/progress_spinner.h"
#include "skiv/providers/providers.h"

namespace skiv {

DomainList::DomainList(AppContext& app, bool isPublic, QWidget* parent)
    : QWidget(parent), app_(app), isPublic_(isPublic), stack_(new QStackedLayout(this)), progress_(new QWidget),
      error_(new QLabel), empty_(new QLabel), scroll_(new QScrollArea), list_(new QVBoxLayout) {
  setObjectName(isPublic ? QStringLiteral("publicDomains") : QStringLiteral("privateDomains"));
  auto* progressLayout = new QVBoxLayout(progress_);
  progressLayout->addWidget(new ProgressSpinner(Theme::current().primary, 36), 0, Qt::AlignCenter);
  stack_->addWidget(progress_);

  error_->setObjectName(QStringLiteral("domainListError"));
  error_->setWordWrap(true);
  error_->setAlignment(Qt::AlignCenter);
  error_->setTextFormat(Qt::PlainText);
  stack_->addWidget(error_);

  auto* cards = new QWidget;
  cards->setLayout(list_);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(8);
  empty_->setObjectName(QStringLiteral("domainListEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setStyleSheet(QStringLiteral("color: %1; padding: 24px;").arg(Theme::current().onSurface.darker(140).name()));
  empty_->hide();
  list_->addWidget(empty_);
  list_->addStretch();
  scroll_->setWidget(cards);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  stack_->addWidget(scroll_);

  auto& domains = app_.providers.domainProvider(isPublic_);
  connect(&domains, &CachedValueBase::changed, this, &DomainList::follow);
  domains.watch();
  follow();
}

void DomainList::follow() {
  const AsyncValue<QList<Domain>>& value = app_.providers.domainProvider(isPublic_).state();
  // The error is tested first, so a failed load shows its text even if the state still carries an
  // older list.
  if (value.hasError()) {
    error_->setText(value.error()->text());
    stack_->setCurrentWidget(error_);
    return;
  }
  if (!value.hasValue()) {
    // A reload after a failure keeps the failure in view until it ends.
    if (!(value.isLoading() && stack_->currentWidget() == error_)) stack_->setCurrentWidget(progress_);
    return;
  }
  // A reload still running keeps the list it had; a new list is built anew.
  if (!shown_ || *shown_ != value.value()) build(value.value());
  stack_->setCurrentWidget(scroll_);
}

void DomainList::build(const QList<Domain>& domains) {
  for (DomainCard* card : cards_) {
    list_->removeWidget(card);
    card->deleteLater();
  }
  cards_.clear();
  shown_ = domains;
  // The column already holds the empty_ label and the stretch, so the first card goes in at index
  // 1 and the next at 2, which keeps the order of `domains`.
  for (const Domain& domain : domains) {
    auto* card = new DomainCard(app_, domain, isPublic_);
    list_->insertWidget(list_->count() - 1, card);  // before the stretch
    cards_.append(card);
  }
  applyFilter();
}

void DomainList::setFilter(const QString& search, const QSet<QString>& regions) {
  search_ = search;
  regions_ = regions;
  applyFilter();
}

void DomainList::applyFilter() {
  const QString needle = search_.toLower();
  bool anyShown = false;
  for (DomainCard* card : cards_) {
    const Domain& d = card->domain();
    // An empty search matches any name, but an empty region set matches none: until setFilter()
    // supplies regions, all cards stay hidden. Codes are compared in upper case, so a domain in
    // "de" needs "DE" in the set.
    const bool hidden = (!needle.isEmpty() && !d.name.toLower().contains(needle)) || !regions_.contains(regionCode(d));
    card->setHidden(hidden);
    anyShown = anyShown || !hidden;
  }
  // An empty page should say why rather than look broken.
  if (cards_.isEmpty()) {
    empty_->setText(isPublic_ ? QStringLiteral("No public domains yet.") : QStringLiteral("No private domains yet."));
  } else if (!anyShown) {
    empty_->setText(QStringLiteral("No domain matches the search and the selected regions."));
  }
  // Before the first build there are no cards either, but that says nothing about the domains yet,
  // so the label stays hidden while shown_ is unset.
  empty_->setHidden(anyShown || !shown_);
}

QString DomainList::emptyText() const { return empty_->isHidden() ? QString() : empty_->text(); }

QList<DomainCard*> DomainList::shownCards() const {
  QList<DomainCard*> shown;
  for (DomainCard* card : cards_) {
    // isHidden() reports only the card's own flag, so the answer is the same when the page or the
    // window is not on screen.
    if (!card->isHidden()) shown.append(card);
  }
  return shown;
}

QString DomainList::errorText() const { return stack_->currentWidget() == error_ ? error_->text() : QString(); }

bool DomainList::showsProgress() const { return stack_->currentWidget() == progress_; }

}  // namespace skiv
