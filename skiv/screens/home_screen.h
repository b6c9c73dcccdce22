#pragma once

// The main screen of a signed-in user: the app bar; on the left the status
// card and a card with the search, the region chips and the public/private
// switch; on the right the domains of the chosen kind, one page per kind.
// Whenever a domain list of either kind arrives or the kind changes, every
// region of the shown kind is selected again.

#include <QSet>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace skiv {

struct AppContext;
class DaemonStatusCard;
class DomainList;
class DomainSearchBar;
class PagedView;
class RegionFilter;
class ToggleSwitch;

class HomeScreen : public QWidget {
  Q_OBJECT

 public:
  explicit HomeScreen(AppContext& app, QWidget* parent = nullptr);

  int selectedTab() const { return selectedTab_; }
  void setSelectedTab(int tab);
  const QSet<QString>& selectedRegions() const { return selectedRegions_; }

  QLineEdit* search() const { return search_; }
  RegionFilter* regionFilter() const { return regions_; }
  ToggleSwitch* kindSwitch() const { return switch_; }
  DomainList* domainList(bool isPublic) const { return isPublic ? publicList_ : privateList_; }
  PagedView* pages() const { return pages_; }
  DaemonStatusCard* statusCard() const { return status_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void selectAllRegions();
  void toggleRegion(const QString& code, bool selected);
  void showFilter();
  void reloadOnFirstDisplay();

  AppContext& app_;
  int selectedTab_ = 0;
  QSet<QString> selectedRegions_;
  QLineEdit* search_;
  DaemonStatusCard* status_;
  RegionFilter* regions_;
  ToggleSwitch* switch_;
  QLabel* publicLabel_;
  QLabel* privateLabel_;
  PagedView* pages_;
  QLabel* listHeading_ = nullptr;  // names the kind of domains listed
  DomainList* publicList_;
  DomainList* privateList_;
  bool shownOnce_ = false;
};

}  // namespace skiv
