#pragma once

// A region code as a flag: the two letters as regional indicator symbols,
// which systems with a colour emoji font draw as the country's flag.

#include <QString>
#include <QWidget>

namespace skiv {

// "de" gives U+1F1E9 U+1F1EA. A text that is not exactly two UTF-16 code
// units long gives the empty text.
QString countryCodeToFlagEmoji(const QString& region);

// The flag of a region in text of size 24. Where no installed font has the
// regional indicators, they would come out as empty boxes; the two letters
// are drawn on a small badge instead, which is how such systems show them.
class FlagLabel : public QWidget {
  Q_OBJECT

 public:
  explicit FlagLabel(const QString& region, QWidget* parent = nullptr);

  const QString& flag() const { return flag_; }
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString flag_;
  QString letters_;
};

}  // namespace skiv
