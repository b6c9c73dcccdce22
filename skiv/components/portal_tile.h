#pragma once

// One of the status card's two portal tiles: how many of the user's
// portals of one kind are online, of how many ("3/5"). A click, Enter or
// Space opens the portal screen of that kind.

#include <QWidget>

class QLabel;

namespace skiv {

struct AppContext;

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
