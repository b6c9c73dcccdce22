#include "skiv/screens/home_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/domain_list.h"
#include "skiv/components/domain_region_filter.h"
#include "skiv/components/domain_search_bar.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/paged_view.h"
#include "skiv/components/toggle_switch.h"
#include "skiv/components/tolvar_status_card.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

namespace {

constexpr int kColumnWidth = 400;

// Region codes without repeats, in the order of first appearance.
QStringList regionCodes(const std::optional<QList<Domain>>& domains) {
  QStringList codes;
  if (!domains) return codes;
  for (const Domain& d : *domains) {
    const QString code = regionCode(d);
    if (!codes.contains(code)) codes.append(code);
  }
  return codes;
}

// The list of a value as the region selection sees it: none while it has
// not loaded or when its last load failed.
std::optional<QList<Domain>> listOf(const AsyncValue<QList<Domain>>& value) {
  if (value.hasError()) return std::nullopt;
  return value.valueOrNull();
}

}  // namespace

HomeScreen::HomeScreen(AppContext& app, QWidget* parent)
    : QWidget(parent), app_(app), search_(new QLineEdit), status_(new DaemonStatusCard(app)),
      regions_(new RegionFilter), switch_(new ToggleSwitch), publicLabel_(new QLabel(QStringLiteral("Public"))),
      privateLabel_(new QLabel(QStringLiteral("Private"))), pages_(new PagedView),
      publicList_(new DomainList(app, true)), privateList_(new DomainList(app, false)) {
  setObjectName(QStringLiteral("homeScreen"));
  search_->setObjectName(QStringLiteral("domainSearch"));
  switch_->setObjectName(QStringLiteral("kindSwitch"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CustomAppBar(app));

  // Left: status, then search, regions and the kind switch in one card.
  const Theme& theme = Theme::current();
  auto heading = [&theme](const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 13px; font-weight: 600; letter-spacing: 1px;").arg(theme.secondary.name()));
    // In line with the visible edge of the cards below, not with their
    // shadows' outer edge.
    label->setContentsMargins(GlassCard::kShadowBlur, 0, 0, 0);
    return label;
  };
  auto* left = new QVBoxLayout;
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(12);
  QLabel* machineHeading = heading(QStringLiteral("THIS MACHINE"));
  machineHeading->setObjectName(QStringLiteral("machineHeading"));
  left->addWidget(machineHeading);
  left->addWidget(status_);
  auto* filters = new QWidget;
  auto* filterColumn = new QVBoxLayout(filters);
  filterColumn->setContentsMargins(0, 0, 0, 0);
  filterColumn->addWidget(new DomainSearchBar(app, search_));
  filterColumn->addWidget(regions_);
  auto* kinds = new QHBoxLayout;
  kinds->addStretch();
  kinds->addWidget(publicLabel_);
  kinds->addWidget(switch_);
  kinds->addWidget(privateLabel_);
  kinds->addStretch();
  filterColumn->addLayout(kinds);
  left->addWidget(new GlassCard(filters));
  auto* leftColumn = new QWidget;
  leftColumn->setLayout(left);
  leftColumn->setMaximumWidth(kColumnWidth);

  // Right: the two pages of domains, filling the height.
  pages_->addPage(publicList_);
  pages_->addPage(privateList_);
  listHeading_ = heading(QStringLiteral("PUBLIC DOMAINS"));
  listHeading_->setObjectName(QStringLiteral("listHeading"));
  auto* right = new QVBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(12);
  right->addWidget(listHeading_);
  right->addWidget(pages_, 1);
  auto* rightColumn = new QWidget;
  rightColumn->setLayout(right);
  rightColumn->setMaximumWidth(kColumnWidth);
  rightColumn->setMinimumWidth(kColumnWidth / 2);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(24);
  row->addStretch();
  // Both columns start at the same height and keep their natural height
  // at the top; the row is centred, each column at most 400 wide.
  row->addWidget(leftColumn, 1, Qt::AlignTop);
  row->addWidget(rightColumn, 1);
  row->addStretch();
  layout->addLayout(row, 1);

  connect(search_, &QLineEdit::textChanged, this, &HomeScreen::showFilter);
  connect(switch_, &ToggleSwitch::toggled, this, [this](bool on) { setSelectedTab(on ? 1 : 0); });
  connect(regions_, &RegionFilter::regionToggled, this, &HomeScreen::toggleRegion);
  for (bool isPublic : {true, false}) {
    auto& domains = app_.providers.domainProvider(isPublic);
    connect(&domains, &CachedValueBase::changed, this, [this, &domains] {
      // A list that arrives is a new list, even with the same rows: the
      // refresh button brings back every region the user had cleared.
      if (domains.state().kind() == AsyncValue<QList<Domain>>::Kind::data) selectAllRegions();
      showFilter();
    });
  }
  selectAllRegions();
  showFilter();
}

void HomeScreen::setSelectedTab(int tab) {
  if (tab == selectedTab_) return;
  selectedTab_ = tab;
  switch_->setChecked(tab == 1);
  pages_->animateToPage(tab);
  selectAllRegions();
  showFilter();
}

void HomeScreen::selectAllRegions() {
  // Every region of the shown kind; a list without a value (not loaded,
  // or failed) leaves the selection as it is.
  const QStringList codes = regionCodes(listOf(app_.providers.domainProvider(selectedTab_ == 0).state()));
  if (!codes.isEmpty()) selectedRegions_ = QSet<QString>(codes.begin(), codes.end());
}

void HomeScreen::toggleRegion(const QString& code, bool selected) {
  QSet<QString> next = selectedRegions_;
  if (selected) {
    next.insert(code);
  } else {
    next.remove(code);
  }
  selectedRegions_ = next;
  showFilter();
}

void HomeScreen::showFilter() {
  const Theme& theme = Theme::current();
  // A failed list has no chips, whatever it held before.
  regions_->setRegions(regionCodes(listOf(app_.providers.domainProvider(selectedTab_ == 0).state())),
                       selectedRegions_);
  publicList_->setFilter(search_->text(), selectedRegions_);
  privateList_->setFilter(search_->text(), selectedRegions_);
  listHeading_->setText(selectedTab_ == 0 ? QStringLiteral("PUBLIC DOMAINS") : QStringLiteral("PRIVATE DOMAINS"));
  publicLabel_->setStyleSheet(
      QStringLiteral("color: %1;").arg(selectedTab_ == 0 ? theme.primary.name() : QStringLiteral("white")));
  privateLabel_->setStyleSheet(
      QStringLiteral("color: %1;").arg(selectedTab_ == 1 ? theme.primary.name() : QStringLiteral("white")));
}

void HomeScreen::showEvent(QShowEvent*) {
  if (shownOnce_) return;
  shownOnce_ = true;
  // After the first frame, and only while this screen is the one in view.
  QTimer::singleShot(0, this, &HomeScreen::reloadOnFirstDisplay);
}

void HomeScreen::reloadOnFirstDisplay() {
  if (!isVisible()) return;
  for (bool isPublic : {true, false}) {
    app_.providers.domainProvider(isPublic).invalidate();
    app_.providers.portalProvider(isPublic).invalidate();
  }
}

QWidget* makeHomeScreen(AppContext& app) { return new AuthGuard(app, new HomeScreen(app)); }

}  // namespace skiv
