#pragma once

// The search field over the domain lists ("Search domains...") and, beside
// it, the refresh button that reloads the domains, the portals and the
// client nodes of both kinds.

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace skiv {

struct AppContext;

class DomainSearchBar : public QWidget {
  Q_OBJECT

 public:
  // `search` is the home screen's search text; the bar shows it.
  DomainSearchBar(AppContext& app, QLineEdit* search, QWidget* parent = nullptr);

  void refresh();

 private:
  AppContext& app_;
};

}  // namespace skiv
