/*
 * Copies one portal's fields into three labels as the card is built and sets them beside a state
 * icon inside a GlassCard. The portal itself is not kept, so showing a changed portal takes a new
 * card. The accessors read back what the labels display.
 */
#include "skiv/components/portal_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "skiv/app/theme.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"

namespace skiv {

// A missing tag, or a missing cidr on an online portal, becomes empty text. An offline portal
// shows "Offline" even if it has a cidr.
PortalCard::PortalCard(const Portal& portal, QWidget* parent)
    : QWidget(parent), title_(new QLabel(portal.name)), subtitle_(new QLabel(portal.tag.value_or(QString()))),
      trailing_(new QLabel(portal.online ? portal.cidr.value_or(QString()) : QStringLiteral("Offline"))) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("portalCard"));
  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* icon = new QLabel;
  icon->setObjectName(portal.online ? QStringLiteral("onlineIcon") : QStringLiteral("offlineIcon"));
  icon->setPixmap((portal.online ? checkCircleIcon(kStateGreen) : offlineBoltIcon(theme.error)).pixmap(24, 24));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // Without this QLabel guesses the format, and a name that looks like HTML would be rendered as
  // markup instead of shown literally.
  for (QLabel* label : {title_, subtitle_, trailing_}) label->setTextFormat(Qt::PlainText);
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 600;").arg(theme.primary.name()));
  subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(theme.secondary.name()));
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  // The stretch of 1 gives the texts all spare width, which keeps trailing_ at the right edge.
  row->addLayout(texts, 1);
  trailing_->setStyleSheet(
      QStringLiteral("color: %1;").arg(portal.online ? theme.secondary.name() : theme.error.name()));
  row->addWidget(trailing_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new GlassCard(body));
}

QString PortalCard::title() const { return title_->text(); }
QString PortalCard::subtitle() const { return subtitle_->text(); }
QString PortalCard::trailing() const { return trailing_->text(); }

}  // namespace skiv
