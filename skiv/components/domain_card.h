#pragma once

// One domain of the home screen's lists: its flag, name and subnet, and a
// "Connect" button that joins this machine to it. Every card's button
// follows the daemon controller: disabled while a connection exists or a
// connect or disconnect runs, with a progress indicator in place of its
// label while one runs.

#include <QLabel>
#include <QWidget>

#include "skiv/backend/result.h"
#include "skiv/providers/domain.h"

namespace skiv {

struct AppContext;
class ActionButton;

class DomainCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 500;

  DomainCard(AppContext& app, Domain domain, bool isPublic, QWidget* parent = nullptr);

  const Domain& domain() const { return domain_; }
  ActionButton* connectButton() const { return button_; }
  // Whether the card is marked as the one this machine is connected to.
  bool isMarkedConnected() const;

  // An anchor token from the API server, a fresh anchor name, then the
  // controller's connect; a failure is told in a dialog. The client-node
  // and portal lists of this kind reload afterwards in any case.
  void connectToDomain();

 private:
  void follow();
  void finish(const std::optional<Failure>& failure);

  AppContext& app_;
  Domain domain_;
  bool isPublic_;
  ActionButton* button_;
  QLabel* marker_ = nullptr;
};

}  // namespace skiv
