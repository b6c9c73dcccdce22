#pragma once

// What a signed-out user sees: the logo and four forms on one horizontally
// paged view (sign-in, sign-up, e-mail verification, password reset) over
// the falling glyphs. The screen owns the one e-mail text that every form
// shows and sends. A form left behind by a page switch is built afresh, so
// coming back to it finds its private fields empty and its first phase.

#include <QWidget>

namespace skiv {

struct AppContext;
class PagedView;
class TextController;

class AuthScreen : public QWidget {
  Q_OBJECT

 public:
  explicit AuthScreen(AppContext& app, QWidget* parent = nullptr);

  PagedView& pages() const { return *pages_; }
  TextController& email() const { return *email_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makeForm(int page);
  void focusFirstField();

  AppContext& app_;
  TextController* email_;
  PagedView* pages_;
  QWidget* box_;
};

}  // namespace skiv
