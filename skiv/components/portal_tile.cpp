/*
 * Shows the state of one portal provider as a short text and opens the matching portal screen. The
 * constructor subscribes to the provider, and each change runs follow(), which rewrites the title
 * from the provider's current state. The tile caches no portals; isPublic_ picks both the provider
 * it reads and the screen it opens.
 */
#include "skiv/components/portal_tile.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "skiv/app/app_context.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/components/card_parts.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

PortalTile::PortalTile(AppContext& app, bool isPublic, QWidget* parent)
    : QWidget(parent), app_(app), isPublic_(isPublic), title_(new QLabel) {
  const Theme& theme = Theme::current();
  setObjectName(isPublic ? QStringLiteral("publicPortalTile") : QStringLiteral("privatePortalTile"));
  setCursor(Qt::PointingHandCursor);
  // Needed for keyPressEvent(): a plain QWidget takes no keyboard focus by default.
  setFocusPolicy(Qt::StrongFocus);
  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(iconLabel(cycloneIcon(theme.primary)));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  title_->setObjectName(QStringLiteral("portalCount"));
  texts->addWidget(title_);
  texts->addWidget(titleLabel(isPublic ? QStringLiteral("Public") : QStringLiteral("Private"), theme.secondary));
  row->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new GlassCard(body));
  auto& portals = app_.providers.portalProvider(isPublic_);
  // Connected before watch(), so a change signalled during that call is not missed. The direct
  // follow() afterwards fills in the title even when no signal comes.
  connect(&portals, &CachedValueBase::changed, this, &PortalTile::follow);
  portals.watch();
  follow();
}

void PortalTile::follow() {
  const Theme& theme = Theme::current();
  const AsyncValue<QList<Portal>>& value = app_.providers.portalProvider(isPublic_).state();
  QColor color = theme.onSurface;
  // The error is tested first, so a state with both an error and a value shows "Error". With a
  // value, an empty list gives "0/0"; with neither, the title reads "Loading...".
  if (value.hasError()) {
    title_->setText(QStringLiteral("Error"));
    color = theme.error;
  } else if (value.hasValue()) {
    const QList<Portal>& portals = value.value();
    const auto online = std::count_if(portals.begin(), portals.end(), [](const Portal& p) { return p.online; });
    title_->setText(QStringLiteral("%1/%2").arg(online).arg(portals.size()));
  } else {
    title_->setText(QStringLiteral("Loading..."));
  }
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 600;").arg(color.name()));
}

QString PortalTile::title() const { return title_->text(); }

// Compares the displayed text, so this literal and the one set in follow() must stay the same.
bool PortalTile::showsError() const { return title_->text() == QLatin1String("Error"); }

void PortalTile::open() { app_.navigator.push(makePortalScreen(app_, isPublic_)); }

void PortalTile::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the tile, after dragging away, does not open the screen.
  if (rect().contains(event->position().toPoint())) open();
}

void PortalTile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    open();
    return;
  }
  // Other keys go to the base class, which ignores them so that the parent gets its turn.
  QWidget::keyPressEvent(event);
}

}  // namespace skiv
