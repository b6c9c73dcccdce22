#pragma once

// Pages side by side, one shown at a time, that slide horizontally to the
// page asked for (300 ms, ease-in-out), passing the pages in between. Only
// the shown page is visible once the slide ends, so Tab never wanders into
// a page the user cannot see.

#include <QVariantAnimation>
#include <QWidget>

#include <vector>

namespace skiv {

class PagedView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSwitchMs = 300;

  explicit PagedView(QWidget* parent = nullptr);

  void addPage(QWidget* page);
  // Puts `page` in place of the page at `index`, which is deleted.
  void replacePage(int index, QWidget* page);
  QWidget* page(int index) const { return pages_.at(static_cast<size_t>(index)); }
  int count() const { return static_cast<int>(pages_.size()); }

  // The page shown, or being slid to.
  int currentIndex() const { return current_; }
  void animateToPage(int index);
  bool isSliding() const { return slide_.state() == QVariantAnimation::Running; }

 signals:
  // The slide from `from` (the page at rest before it) to `to` has ended.
  void pageSettled(int from, int to);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  std::vector<QWidget*> pages_;
  int current_ = 0;
  int from_ = 0;
  double offset_ = 0;  // in pages: 1.5 is halfway between page 1 and 2
  QVariantAnimation slide_;
};

}  // namespace skiv
