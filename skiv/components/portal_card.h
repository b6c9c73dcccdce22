#pragma once

// One of the user's portals: online (green check, its network on the
// right) or offline (the offline bolt and "Offline" in the error colour),
// with its name and tag.

#include <QWidget>

#include "skiv/providers/node.h"

class QLabel;

namespace skiv {

class PortalCard : public QWidget {
  Q_OBJECT

 public:
  explicit PortalCard(const Portal& portal, QWidget* parent = nullptr);

  QString title() const;
  QString subtitle() const;
  QString trailing() const;

 private:
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* trailing_;
};

}  // namespace skiv
