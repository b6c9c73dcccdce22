#pragma once

// The circular progress indicator of waits without a known end: an arc
// that turns. It only animates while shown.

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace skiv {

class ProgressSpinner : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressSpinner(QColor color, int size = 20, QWidget* parent = nullptr);

  bool isSpinning() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor color_;
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace skiv
