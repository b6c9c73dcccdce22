#pragma once

// One filter chip per region code of the shown kind of domains, in the
// order the codes first appear, in a row that scrolls sideways. A chip is
// on while its code is selected; toggling one asks the home screen to
// select or clear that code.

#include <QSet>
#include <QStringList>
#include <QWidget>

class QHBoxLayout;
class QPushButton;

namespace skiv {

class RegionFilter : public QWidget {
  Q_OBJECT

 public:
  explicit RegionFilter(QWidget* parent = nullptr);

  // The chips for `codes` (upper case, no repeats), on where selected.
  void setRegions(const QStringList& codes, const QSet<QString>& selected);
  QStringList codes() const { return codes_; }
  QPushButton* chip(const QString& code) const;

 signals:
  void regionToggled(const QString& code, bool selected);

 private:
  QHBoxLayout* row_;
  QStringList codes_;
  QList<QPushButton*> chips_;
};

}  // namespace skiv
