#pragma once

// The network view: this machine's overlay address and domain, its peers
// (state, direct or relayed, round trip) and a live plot of the tunnel's
// throughput in and out over the last minute. It asks the daemon for its
// status once a second, and only while it is shown.

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <optional>

#include "tolvar/proto/tolvar.pb.h"

class QLabel;
class QVBoxLayout;

namespace skiv {

struct AppContext;
class ThroughputPlot;

class NetworkScreen : public QWidget {
  Q_OBJECT

 public:
  explicit NetworkScreen(AppContext& app, QWidget* parent = nullptr,
                         std::chrono::milliseconds refresh = std::chrono::seconds(1));

  // Shows one status reply (the tests hand stand-ins in here too); `at`
  // times the throughput between two replies.
  void showStatus(const tolvar::IpcStatus& status,
                  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  // The status request failed: said so, the last peers stay.
  void showFailure(const QString& text);

  bool refreshing() const { return timer_.isActive(); }
  ThroughputPlot* plot() const { return plot_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void poll();
  void rebuildPeers(const tolvar::AnchorState& anchor);

  AppContext& app_;
  QTimer timer_;
  QLabel* title_;
  QLabel* address_;
  QLabel* domain_;
  QLabel* notice_;
  QWidget* peers_;
  QVBoxLayout* peerRows_;
  ThroughputPlot* plot_;
  bool polling_ = false;
  struct Totals {
    std::chrono::steady_clock::time_point at;
    uint64_t in = 0;
    uint64_t out = 0;
  };
  std::optional<Totals> last_;
};

QWidget* makeNetworkScreen(AppContext& app);

}  // namespace skiv
