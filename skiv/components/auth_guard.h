#pragma once

// Wraps a main screen's content: signed in, the content over the falling
// glyphs; signed out, the authentication screen in its place, at once and
// without navigating. The content is kept (hidden) while signed out, so a
// screen that started an action can still report its outcome.

#include <QWidget>

class QStackedLayout;

namespace skiv {

struct AppContext;
class MatrixRainBackground;

class AuthGuard : public QWidget {
  Q_OBJECT

 public:
  AuthGuard(AppContext& app, QWidget* content, QWidget* parent = nullptr);

  bool showsContent() const;
  QWidget* content() const { return content_; }

 private:
  void follow();

  AppContext& app_;
  QWidget* content_;
  QStackedLayout* stack_;
  MatrixRainBackground* guarded_;
  QWidget* authScreen_ = nullptr;
};

}  // namespace skiv
