/*
 * Lays out a search field it is given next to a refresh button. The text is not read here, so
 * acting on it is left to whoever supplied the field. The button only invalidates cached
 * providers; the bar neither waits for the outcome nor shows it.
 */
#include "skiv/components/domain_search_bar.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

#include "skiv/app/app_context.h"
#include "skiv/app/theme.h"
#include "skiv/components/icons.h"
#include "skiv/providers/providers.h"

namespace skiv {

DomainSearchBar::DomainSearchBar(AppContext& app, QLineEdit* search, QWidget* parent) : QWidget(parent), app_(app) {
  const Theme& theme = Theme::current();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  search->setPlaceholderText(QStringLiteral("Search domains..."));
  search->addAction(searchIcon(theme.onSurface.darker(130)), QLineEdit::LeadingPosition);
  search->setClearButtonEnabled(true);
  search->setMinimumHeight(40);
  search->setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; border: none; border-radius: 20px; padding: 4px 10px;"
                     " color: %2; }")
          .arg(theme.surface.lighter(220).name(), theme.onSurface.name()));
  // The layout makes the field a child of this bar, which from then on deletes it, so the pointer
  // must not be used after the bar is gone.
  layout->addWidget(search, 1);
  auto* refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refreshButton"));
  refresh->setIcon(refreshIcon(theme.primary));
  refresh->setIconSize(QSize(24, 24));
  refresh->setAutoRaise(true);
  refresh->setToolTip(QStringLiteral("Refresh"));
  refresh->setCursor(Qt::PointingHandCursor);
  layout->addWidget(refresh);
  connect(refresh, &QToolButton::clicked, this, &DomainSearchBar::refresh);
}

// Both kinds are invalidated whichever one is on view, six calls in all.
void DomainSearchBar::refresh() {
  for (bool isPublic : {true, false}) {
    app_.providers.domainProvider(isPublic).invalidate();
    app_.providers.portalProvider(isPublic).invalidate();
    app_.providers.skivProvider(isPublic).invalidate();
  }
}

}  // namespace skiv
