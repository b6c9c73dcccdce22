#pragma once

// A plain, temporary window: who is signed in, how many public domains the
// backend lists, and a bare sign-in form. The real screens replace it.

#include <QMainWindow>

class QLabel;
class QLineEdit;
class QPushButton;

namespace skiv {

class BackendClient;
class Providers;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(BackendClient& backend, Providers& providers, QWidget* parent = nullptr);

 private:
  void showUser();
  void showDomains();
  void signIn();
  void signOut();

  BackendClient& backend_;
  Providers& providers_;
  QLabel* user_;
  QLabel* domains_;
  QLabel* message_;
  QLineEdit* email_;
  QLineEdit* password_;
  QPushButton* signIn_;
  QPushButton* signOut_;
};

}  // namespace skiv
