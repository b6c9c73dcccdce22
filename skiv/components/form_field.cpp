/*
 * Wraps a line edit with a caption above and a message label below. The form drives it: it sets a
 * validator and calls validate() or validateAll(), and the message then stays as it is until the
 * next check. For secrets the eye button only reports a press; the form flips its own flag and
 * passes it back through setObscured().
 */
#include "skiv/components/form_field.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "skiv/app/theme.h"
#include "skiv/components/icons.h"

namespace skiv {

FormField::FormField(const QString& label, const QIcon& icon, QWidget* parent)
    : QWidget(parent), label_(label), edit_(new QLineEdit), error_(new QLabel) {
  const Theme& theme = Theme::current();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);

  auto* caption = new QLabel(label);
  caption->setObjectName(QStringLiteral("fieldLabel"));
  QFont small = caption->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  caption->setFont(small);
  caption->setStyleSheet(QStringLiteral("color: %1;").arg(theme.onSurface.darker(130).name()));
  caption->setBuddy(edit_);
  layout->addWidget(caption);

  edit_->setAccessibleName(label);
  edit_->addAction(icon, QLineEdit::LeadingPosition);
  edit_->setMinimumHeight(40);
  edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: 1px solid %1; border-radius: 4px;"
                                      " padding: 4px 6px; color: %2; }"
                                      "QLineEdit:focus { border: 2px solid %3; }")
                           .arg(theme.onSurface.darker(180).name(), theme.onSurface.name(), theme.primary.name()));
  layout->addWidget(edit_);
  connect(edit_, &QLineEdit::returnPressed, this, &FormField::submitted);

  error_->setObjectName(QStringLiteral("fieldError"));
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(theme.error.name()));
  error_->setFont(small);
  error_->setWordWrap(true);
  error_->hide();
  layout->addWidget(error_);
}

QString FormField::text() const { return edit_->text(); }

bool FormField::validate() {
  // A field without a validator counts as valid. An empty message from the validator means the
  // text passed.
  const QString message = validator_ ? validator_(edit_->text()) : QString();
  error_->setText(message);
  error_->setVisible(!message.isEmpty());
  return message.isEmpty();
}

QString FormField::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

void FormField::addVisibilityToggle(std::function<void()> toggle) {
  eye_ = edit_->addAction(QIcon(), QLineEdit::TrailingPosition);
  eye_->setObjectName(QStringLiteral("visibilityToggle"));
  connect(eye_, &QAction::triggered, this, [toggle = std::move(toggle)] { toggle(); });
  // The action was created without an icon; this call, made after eye_ is set, gives it one along
  // with its tooltip, and hides the text from the start.
  setObscured(true);
}

void FormField::setObscured(bool obscured) {
  edit_->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
  // Usable without an eye button too; then only the echo mode changes.
  if (eye_) {
    const QColor color = Theme::current().onSurface.darker(130);
    eye_->setIcon(obscured ? visibilityOffIcon(color) : visibilityIcon(color));
    eye_->setToolTip(obscured ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
  }
}

bool FormField::isObscured() const { return edit_->echoMode() == QLineEdit::Password; }

bool validateAll(std::initializer_list<FormField*> fields) {
  bool valid = true;
  // validate() stands on the left of && so that it runs even after an earlier field has failed;
  // the other way round the checks would stop at the first message.
  for (FormField* field : fields) valid = field->validate() && valid;
  return valid;
}

}  // namespace skiv
