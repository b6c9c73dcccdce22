#pragma once

// An on/off switch: a rounded track with a round thumb that sits right
// while on. Clicking or Space toggles it.

#include <QAbstractButton>

namespace skiv {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {52, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace skiv
