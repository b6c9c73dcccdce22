/*
 * Shows a message as a child widget that covers the whole window, dims it and carries a centred
 * card. DialogManager::showDialog creates the widget, notes which widget had the focus, then
 * shows, raises and focuses it. An event filter on the window keeps the cover at the window's
 * size, and each resize centres the card again. The button, the keys and a press outside the card
 * all end in dismiss, which hides the dialog, returns the focus, emits closed and schedules
 * deletion. addChoice may turn an open message into a question.
 */
#include "skiv/components/dialog.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "skiv/app/theme.h"

namespace skiv {

namespace {

// The title points at a string literal, so copies of this struct can be passed around freely.
struct DialogStyle {
  const char* title;
  QColor titleColor;
  QColor badgeColor;
};

DialogStyle styleOf(DialogType type) {
  switch (type) {
    case DialogType::info:
      return {"Info", QColor(0x42, 0xA5, 0xF5), QColor(0x21, 0x96, 0xF3)};
    case DialogType::warning:
      return {"Warning", QColor(0xFF, 0xEB, 0x3B), QColor(0xFF, 0xC1, 0x07)};
    case DialogType::success:
      return {"Success", QColor(0x66, 0xBB, 0x6A), QColor(0x4C, 0xAF, 0x50)};
    case DialogType::error:
      return {"Error", QColor(0xEF, 0x53, 0x50), QColor(0xF4, 0x43, 0x36)};
  }
  // Reached only by a value outside the enumeration.
  return {"Info", Qt::blue, Qt::blue};
}

// The kind's icon in white on its badge colour: a square with corners
// rounded by 16 and a margin of 8 around the icon.
class Badge : public QWidget {
 public:
  explicit Badge(DialogType type) : type_(type) { setFixedSize(40, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(styleOf(type_).badgeColor);
    p.drawRoundedRect(rect(), 16, 16);
    // The 40 by 40 badge leaves a 24 by 24 icon area centred on (20, 20); the strokes below are
    // offsets from that centre or from the area's edges.
    const QRectF icon = QRectF(rect()).adjusted(8, 8, -8, -8);
    QPen pen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF c = icon.center();
    switch (type_) {
      case DialogType::info:
        p.drawEllipse(icon.adjusted(1, 1, -1, -1));
        p.drawLine(QPointF(c.x(), c.y() - 1), QPointF(c.x(), c.y() + 5));
        p.drawPoint(QPointF(c.x(), c.y() - 5));
        break;
      case DialogType::warning: {
        QPainterPath triangle;
        triangle.moveTo(c.x(), icon.top() + 1);
        triangle.lineTo(icon.right() - 1, icon.bottom() - 2);
        triangle.lineTo(icon.left() + 1, icon.bottom() - 2);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(c.x(), c.y() - 3), QPointF(c.x(), c.y() + 3));
        p.drawPoint(QPointF(c.x(), c.y() + 7));
        break;
      }
      case DialogType::success:
        p.drawEllipse(icon.adjusted(1, 1, -1, -1));
        p.drawPolyline(QPolygonF({QPointF(c.x() - 6, c.y()), QPointF(c.x() - 2, c.y() + 4), QPointF(c.x() + 6, c.y() - 4)}));
        break;
      case DialogType::error:
        p.drawEllipse(icon.adjusted(1, 1, -1, -1));
        p.drawLine(QPointF(c.x(), c.y() - 6), QPointF(c.x(), c.y() + 2));
        p.drawPoint(QPointF(c.x(), c.y() + 6));
        break;
    }
  }

 private:
  DialogType type_;
};

}  // namespace

QString MessageDialog::titleOf(DialogType type) { return QString::fromLatin1(styleOf(type).title); }

// Builds the card and covers the window, but does not show itself; showDialog does that. The
// window must not be null, since its rectangle is read and the event filter is installed on it.
MessageDialog::MessageDialog(QWidget* window, const QString& message, DialogType type)
    : QWidget(window), type_(type), message_(message), card_(new QWidget(this)) {
  setObjectName(QStringLiteral("messageDialog"));
  const Theme& theme = Theme::current();
  const DialogStyle style = styleOf(type);

  card_->setObjectName(QStringLiteral("messageDialogCard"));
  card_->setAutoFillBackground(true);
  QPalette palette = card_->palette();
  palette.setColor(QPalette::Window, theme.surface.lighter(180));
  card_->setPalette(palette);
  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(24, 24, 24, 16);
  layout->setSpacing(16);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new Badge(type));
  auto* title = new QLabel(titleOf(type));
  title->setObjectName(QStringLiteral("dialogTitle"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  title->setFont(titleFont);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(style.titleColor.name()));
  header->addWidget(title, 1);
  layout->addLayout(header);

  auto* text = new QLabel;
  text->setObjectName(QStringLiteral("dialogMessage"));
  text->setTextFormat(Qt::RichText);
  // The label uses rich text only for the justified paragraph. Escaping the message keeps
  // characters such as < and & as text.
  text->setText(QStringLiteral("<p align=\"justify\">%1</p>").arg(message.toHtmlEscaped()));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text);

  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setObjectName(QStringLiteral("dialogOk"));
  ok->setDefault(true);
  ok->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 16px; padding: 8px 24px; }")
                        .arg(theme.primary.name(), theme.onPrimary.name()));
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  actions->addWidget(ok);
  layout->addLayout(actions);
  // Both are kept because addChoice later restyles the button and inserts another one beside it.
  actions_ = actions;
  ok_ = ok;
  connect(ok, &QPushButton::clicked, this, &MessageDialog::dismiss);

  setGeometry(window->rect());
  window->installEventFilter(this);
  setFocusPolicy(Qt::StrongFocus);
}

QString MessageDialog::title() const { return titleOf(type_); }

// Works on a dialog that is already open: showDialog returns first, then the caller adds the
// choice. Closing the dialog in another way never runs `chosen`.
void MessageDialog::addChoice(const QString& label, const QString& dismissLabel, std::function<void()> chosen) {
  const Theme& theme = Theme::current();
  ok_->setText(dismissLabel);
  ok_->setDefault(false);
  // Dismissing is the quiet choice; the action is the marked one.
  ok_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1; "
                                    "border-radius: 16px; padding: 8px 24px; }")
                         .arg(theme.primary.name()));
  choice_ = new QPushButton(label);
  choice_->setObjectName(QStringLiteral("dialogChoice"));
  choice_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 16px; padding: 8px 24px; }")
                             .arg(theme.primary.name(), theme.onPrimary.name()));
  // The row holds the stretch at index 0 and the dismiss button at 1, so the new button takes 1
  // and the dismiss button moves to 2.
  actions_->insertWidget(actions_->indexOf(ok_), choice_);
  connect(choice_, &QPushButton::clicked, this, [this, chosen = std::move(chosen)] {
    // Closing first gives the focus back, so a dialog opened by `chosen` can note the original
    // widget. Deletion is deferred, which keeps this lambda and its captures alive for the call.
    dismiss();
    chosen();
  });
  // The new button and label change the size the card needs.
  layoutCard();
}

void MessageDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));  // the barrier that takes outside clicks
}

void MessageDialog::resizeEvent(QResizeEvent*) { layoutCard(); }

void MessageDialog::layoutCard() {
  // Keeps 24 pixels free on each side, within 200 to 480: a window 400 wide gives a card of 352,
  // one 1000 wide gives 480. The width is fixed before adjustSize because the height of the
  // wrapped message depends on it.
  card_->setFixedWidth(std::min(480, std::max(200, width() - 48)));
  card_->adjustSize();
  card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
}

void MessageDialog::mousePressEvent(QMouseEvent* event) {
  // Presses that the card's widgets leave unhandled also arrive here, in this widget's
  // coordinates, so the position decides whether they were outside.
  if (!card_->geometry().contains(event->position().toPoint())) dismiss();
}

void MessageDialog::keyPressEvent(QKeyEvent* event) {
  // Enter closes a question too, as a dismissal and not as the choice.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    dismiss();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool MessageDialog::eventFilter(QObject* watched, QEvent* event) {
  // The dialog is not in a layout, so it has to follow the window's size itself. The resize event
  // is only observed and still reaches the window.
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void MessageDialog::dismiss() {
  hide();
  // The pointer turns null if that widget was deleted meanwhile; a hidden one is not given the
  // focus.
  if (returnFocus_ && returnFocus_->isVisible()) returnFocus_->setFocus();
  emit closed();
  // Deferred, because dismiss runs inside event handlers and button signals of this same object.
  deleteLater();
}

MessageDialog* DialogManager::showDialog(QWidget* context, const QString& message, DialogType type) {
  // A null context is the one case that yields no dialog, so callers that go on to use the result
  // must check it.
  QWidget* window = context ? context->window() : nullptr;
  if (!window) return nullptr;
  auto* dialog = new MessageDialog(window, message, type);
  // Has to be read before setFocus below moves the focus to the dialog.
  dialog->returnFocus_ = QApplication::focusWidget();
  dialog->show();
  dialog->raise();
  dialog->setFocus();
  dialog->layoutCard();
  return dialog;
}

}  // namespace skiv
