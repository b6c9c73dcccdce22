#pragma once

// The top bar of every signed-in screen, 50 high: the app icon and the
// user's plan on the left; "Help", "Console", the network view, the daemon
// screen and sign-out on the right, over a frosted strip of what lies beneath.

#include <QWidget>

#include "skiv/components/glass_card.h"

class QPushButton;

namespace skiv {

struct AppContext;

class CustomAppBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 50;

  explicit CustomAppBar(AppContext& app, QWidget* parent = nullptr);

  // Reloads the tier and says so at once; the chip follows the reload.
  void refreshSubscriptionTier();
  // Signs out; with a tunnel up it asks, disconnects, and signs out only
  // once the daemon has taken the tunnel down.
  void logout();

  // The plan chip's label, empty while no chip is shown.
  QString planLabel() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showTier();
  void signOut();
  static void signOutOf(AppContext& app, QWidget* window);

  AppContext& app_;
  QPushButton* planChip_;
  BackdropCache backdrop_;
};

}  // namespace skiv
