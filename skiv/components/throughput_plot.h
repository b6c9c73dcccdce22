#pragma once

// The last 60 seconds of throughput, in and out, as two lines drawn with
// QPainter: no chart library, and nothing is drawn between the once-a-second
// samples, so the plot costs no CPU while the numbers stand still.

#include <QWidget>

#include <deque>

namespace skiv {

class ThroughputPlot : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSeconds = 60;

  explicit ThroughputPlot(QWidget* parent = nullptr);

  // One second's rates in bytes per second; the oldest sample beyond 60 goes.
  void addSample(double inPerSecond, double outPerSecond);
  void clear();
  int samples() const { return static_cast<int>(in_.size()); }
  // The top of the scale: the largest rate shown, rounded up.
  double scaleTop() const;

  QSize sizeHint() const override { return {480, 160}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::deque<double> in_;
  std::deque<double> out_;
};

// "0 B/s", "12.5 KiB/s", "3.2 MiB/s"
QString rateText(double bytesPerSecond);

}  // namespace skiv
