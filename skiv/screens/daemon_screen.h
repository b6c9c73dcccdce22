#pragma once

// The daemon: whether it runs, a button to start or stop it, and its log
// (clear, and copy all of it to the clipboard). Opened from the app bar's
// terminal button; the back button closes it. The log keeps growing while
// the screen is closed; opening it shows everything collected so far.

#include <QWidget>

class QLabel;
class QListView;
class QPushButton;
class QToolButton;

namespace skiv {

struct AppContext;
class DaemonLogModel;

class DaemonScreen : public QWidget {
  Q_OBJECT

 public:
  explicit DaemonScreen(AppContext& app, QWidget* parent = nullptr);

  // All entries joined by single line feeds, onto the clipboard.
  void copyLogs();

  QString title() const;
  QListView* logView() const { return log_; }
  DaemonLogModel* logModel() const { return model_; }

 private:
  void follow();

  AppContext& app_;
  QWidget* dot_;
  QLabel* title_;
  QLabel* where_;  // the service, or the child's program
  QPushButton* start_;
  QPushButton* stop_;
  QListView* log_;
  DaemonLogModel* model_;
  bool atEnd_ = true;  // the log showed its last line when new ones came
};

}  // namespace skiv
