#include "skiv/components/text_controller.h"

#include <QLineEdit>

namespace skiv {

void TextController::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged(text_);
}

void TextController::bind(QLineEdit* edit) {
  edit->setText(text_);
  connect(edit, &QLineEdit::textEdited, this, &TextController::setText);
  connect(this, &TextController::textChanged, edit, [edit](const QString& text) {
    // The field being typed in has it already; setting it again would
    // move its cursor to the end.
    if (edit->text() != text) edit->setText(text);
  });
}

}  // namespace skiv
