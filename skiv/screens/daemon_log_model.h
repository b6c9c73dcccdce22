#pragma once

// The daemon's log entries as a list model that follows the controller's
// log by small steps: appended entries are inserted, entries dropped at the
// front (the log's bound) are removed, and only a clear resets it. A view
// on it therefore keeps its scroll position while the daemon writes.

#include <QAbstractListModel>
#include <QList>
#include <QStringList>

namespace skiv {

class DaemonLogModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  // The time an entry arrived, as "HH:mm:ss" in local time.
  static constexpr int TimeRole = Qt::UserRole + 1;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // Brings the model to `logs`; `times` (milliseconds since the epoch)
  // runs beside it, entry for entry, when known.
  void follow(const QStringList& logs, const QList<qint64>& times = {});
  const QStringList& entries() const { return entries_; }

 private:
  QStringList entries_;
  QList<qint64> times_;
};

}  // namespace skiv
