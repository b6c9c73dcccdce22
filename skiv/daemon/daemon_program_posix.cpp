/*
 * Finds the daemon executable on disk and tells from the process's user and groups whether the
 * journal can be read. Both functions only look: nothing is started or written.
 */
#include <grp.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <vector>

#include "skiv/daemon/daemon_program.h"

namespace skiv {

Result<QString> prepareDaemonProgram(const QString& configured) {
  const QString path = configured.isEmpty()
                           ? QCoreApplication::applicationDirPath() + QStringLiteral("/tolvar-daemon")
                           : configured;
  const QFileInfo info(path);
  if (!info.isFile() || !info.isExecutable()) {
    return failure(QStringLiteral("no daemon executable at %1").arg(path));
  }
  return info.absoluteFilePath();
}

bool mayReadSystemJournal() {
  if (::geteuid() == 0) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // The list takes two calls; if its length changed in between, the answer is no.
  if (::getgroups(count, groups.data()) != count) return false;
  for (const char* name : {"adm", "systemd-journal"}) {
    // getgrnam_r with a buffer of its own: the GUI thread is not the only one.
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // A group that does not exist gives 0 with `found` null; the loop then goes on to the next
    // name.
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) continue;
    for (const gid_t gid : groups) {
      if (gid == found->gr_gid) return true;
    }
  }
  return false;
}

}  // namespace skiv
