#pragma once

// One text shown by several fields at once: typing into any of them changes
// it for all. The authentication screen shares its e-mail this way, so the
// address typed on one form is already there on the next.

#include <QObject>
#include <QString>

class QLineEdit;

namespace skiv {

class TextController : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  const QString& text() const { return text_; }
  void setText(const QString& text);
  // Keeps `edit` and this text the same from now on, starting with ours.
  void bind(QLineEdit* edit);

 signals:
  void textChanged(const QString& text);

 private:
  QString text_;
};

}  // namespace skiv
