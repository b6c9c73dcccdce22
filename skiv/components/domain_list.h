#pragma once

// One page of the home screen's domain view: the domains of one kind as
// cards, filtered by the search text and the selected regions. It shows a
// progress indicator while the list loads for the first time, keeps what
// it showed during a reload, and shows the failure's text form when the
// last load failed.

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

#include "skiv/providers/domain.h"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace skiv {

struct AppContext;
class DomainCard;

class DomainList : public QWidget {
  Q_OBJECT

 public:
  DomainList(AppContext& app, bool isPublic, QWidget* parent = nullptr);

  // Hides the cards whose name does not contain `search` (ignoring case)
  // or whose region code is not in `regions`.
  void setFilter(const QString& search, const QSet<QString>& regions);
  QList<DomainCard*> cards() const { return cards_; }
  // The cards not hidden by the filter, in order.
  QList<DomainCard*> shownCards() const;
  QString errorText() const;
  // What the list says when it shows no card: no domains at all, or none
  // that match the search and regions; empty while cards are shown.
  QString emptyText() const;
  bool showsProgress() const;

 private:
  void follow();
  void build(const QList<Domain>& domains);
  void applyFilter();

  AppContext& app_;
  bool isPublic_;
  QStackedLayout* stack_;
  QWidget* progress_;
  QLabel* error_;
  QLabel* empty_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;
  QList<DomainCard*> cards_;
  std::optional<QList<Domain>> shown_;
  QString search_;
  QSet<QString> regions_;
};

// A domain's region as the filter and the chips use it: upper case.
inline QString regionCode(const Domain& domain) { return domain.region.toUpper(); }

}  // namespace skiv
