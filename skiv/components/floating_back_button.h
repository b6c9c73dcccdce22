#pragma once

// The round back-arrow button in the lower right corner of a pushed
// screen; it stays in its corner as the screen resizes.

#include <QToolButton>

namespace skiv {

class FloatingBackButton : public QToolButton {
  Q_OBJECT

 public:
  static constexpr int kSize = 56;
  static constexpr int kMargin = 16;  // from the screen's corner

  // Floats over `screen`, whose child it becomes.
  explicit FloatingBackButton(QWidget* screen);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
};

}  // namespace skiv
