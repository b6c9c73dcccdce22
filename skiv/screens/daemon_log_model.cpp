#include "skiv/screens/daemon_log_model.h"

#include <QDateTime>

namespace skiv {

namespace {

// How many entries may have left the front since the last step before a
// full reset is cheaper than finding out.
constexpr qsizetype kMaxDroppedPerStep = 64;

}  // namespace

int DaemonLogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant DaemonLogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= entries_.size()) return {};
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    // A piece of output ends with its line feed; the view separates
    // entries itself, so trailing breaks would be blank lines.
    QString entry = entries_.at(index.row());
    entry.remove(QLatin1Char('\r'));
    while (entry.endsWith(QLatin1Char('\n'))) entry.chop(1);
    return entry;
  }
  if (role == TimeRole) {
    if (index.row() >= times_.size()) return QString();
    return QDateTime::fromMSecsSinceEpoch(times_.at(index.row())).toString(QStringLiteral("HH:mm:ss"));
  }
  return {};
}

void DaemonLogModel::follow(const QStringList& logs, const QList<qint64>& times) {
  // The times change only with the entries; they are read when painted.
  times_ = times.size() == logs.size() ? times : QList<qint64>();
  const qsizetype old = entries_.size();
  // The common step: r entries left the front, some arrived at the back.
  for (qsizetype r = 0; r <= std::min(old, kMaxDroppedPerStep); ++r) {
    const qsizetype kept = old - r;
    if (kept > logs.size()) continue;
    if (kept > 0 && (logs.at(0) != entries_.at(r) || logs.at(kept - 1) != entries_.at(old - 1))) continue;
    if (kept == 0 && r > 0) break;  // nothing in common: reset
    if (r > 0) {
      beginRemoveRows({}, 0, static_cast<int>(r - 1));
      entries_.remove(0, r);
      endRemoveRows();
    }
    if (logs.size() > kept) {
      beginInsertRows({}, static_cast<int>(kept), static_cast<int>(logs.size() - 1));
      entries_ = logs;
      endInsertRows();
    }
    // Only the ends were compared; repeated lines could have fooled that.
    if (entries_ != logs) {
      entries_ = logs;
      emit dataChanged(index(0), index(rowCount() - 1));
    }
    return;
  }
  beginResetModel();
  entries_ = logs;
  endResetModel();
}

}  // namespace skiv
