#pragma once

// The user's portals of one kind, with their state, as the cached list
// holds them (the home screen keeps it current). Opened from the status
// card's tiles; the back button closes it.

#include <QList>
#include <QWidget>

#include <optional>

#include "skiv/providers/node.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace skiv {

struct AppContext;
class PortalCard;

class PortalScreen : public QWidget {
  Q_OBJECT

 public:
  PortalScreen(AppContext& app, bool isPublic, QWidget* parent = nullptr);

  QList<PortalCard*> cards() const { return cards_; }
  QString errorText() const;
  bool showsProgress() const;

 private:
  void follow();

 public:
  QString emptyText() const;

 private:
  AppContext& app_;
  bool isPublic_;
  QStackedLayout* stack_;
  QWidget* progress_;
  QLabel* error_;
  QLabel* empty_ = nullptr;  // "You have no ... portals." over an empty list
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QList<PortalCard*> cards_;
  std::optional<QList<Portal>> shown_;
};

}  // namespace skiv
