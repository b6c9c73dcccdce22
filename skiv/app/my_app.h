#pragma once

// The root view: the authentication screen without a session, the home
// screen with one. It is built again only when who is signed in changes,
// never for a token refresh.

#include <QWidget>

class QVBoxLayout;

namespace skiv {

struct AppContext;

class MyApp : public QWidget {
  Q_OBJECT

 public:
  explicit MyApp(AppContext& app, QWidget* parent = nullptr);

  QWidget* home() const { return home_; }

 private:
  void rebuild();

  AppContext& app_;
  QVBoxLayout* layout_;
  QWidget* home_ = nullptr;
};

}  // namespace skiv
