#pragma once

// `DaemonStatusCard`: the user's MP balance (reloaded every 10 s while the
// card exists), how many of the user's public and private portals are
// online, and this machine's connection: connecting, connected to a
// domain (with the button that disconnects), or disconnected. It also
// tells the user when a connect or disconnect was not confirmed in time.

#include <QTimer>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace skiv {

struct AppContext;
class PortalTile;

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
  PortalTile* tile(bool isPublic) const { return isPublic ? publicTile_ : privateTile_; }
  QToolButton* disconnectButton() const { return disconnect_; }

 private:
  void showProfile();
  void showConnection();
  void tellPollGaveUp(bool connecting);

  AppContext& app_;
  QLabel* mp_;
  PortalTile* publicTile_;
  PortalTile* privateTile_;
  QStackedWidget* connection_;
  QWidget* busyRow_;
  QWidget* connectedRow_;
  QWidget* disconnectedRow_;
  QLabel* domain_;
  QToolButton* disconnect_;
  QTimer profileRefresh_;
};

// One of the card's two portal tiles: online/all portals of one kind. A
// click opens the portal screen of that kind.
class PortalTile : public QWidget {
  Q_OBJECT

 public:
  PortalTile(AppContext& app, bool isPublic, QWidget* parent = nullptr);
  QString title() const;
  bool showsError() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void follow();
  void open();

  AppContext& app_;
  bool isPublic_;
  QLabel* title_;
};

}  // namespace skiv
