#pragma once

// `DaemonStatusCard`: the user's MP balance (reloaded every 10 s while the
// card exists), how many of the user's public and private portals are
// online, and this machine's connection: connecting, connected to a
// domain (with the button that disconnects), or disconnected. It also
// tells the user when a connect or disconnect was not confirmed in time.

#include <QTimer>
#include <QWidget>

class QLabel;
class QToolButton;

namespace skiv {

struct AppContext;
class PortalTile;
class ProgressSpinner;

class DaemonStatusCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 500;

  explicit DaemonStatusCard(AppContext& app, QWidget* parent = nullptr);

  void disconnectFromDomain();
  void showMpHelp();

  QString mpText() const;
  QString connectionTitle() const;
  QString connectedDomain() const;
  // The overlay address shown beside the domain, empty while hidden.
  QString overlayAddress() const;
  PortalTile* tile(bool isPublic) const { return isPublic ? publicTile_ : privateTile_; }
  QToolButton* disconnectButton() const { return disconnect_; }

 private:
  void showProfile();
  void showConnection();
  void tellPollGaveUp(bool connecting);

  AppContext& app_;
  QLabel* mp_;  // cut with an ellipsis when too long
  PortalTile* publicTile_;
  PortalTile* privateTile_;
  QWidget* connection_;
  ProgressSpinner* spinner_;
  QLabel* stateIcon_;
  QLabel* title_;
  QLabel* domain_;
  QLabel* address_;
  QToolButton* disconnect_;
  QTimer profileRefresh_;
};

}  // namespace skiv
