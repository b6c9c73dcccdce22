/*
 * Reads the settings file on POSIX systems, and only when its owner and mode bits keep other users
 * from changing it. The file is opened first, then its folder and the open descriptor are checked,
 * and only then are its bytes read and passed to parseSettings. A refusal therefore comes before
 * any setting is changed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tolvar-daemon/daemon/daemon_settings.h"

namespace tolvar::daemon {
namespace {

// Settings are a few lines; anything larger is not a settings file.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

// Writable by others: by anyone (o+w), or by a group other than root's.
Status checkOwnership(const struct stat& info, std::string_view what, const std::string& path, unsigned owner) {
  if (info.st_uid != owner) {
    return errorf(Errc::forbidden, "{} {} is owned by uid {}, not {}: refusing its settings", what, path,
                  info.st_uid, owner == 0 ? std::string("root") : "uid " + std::to_string(owner));
  }
  // Mode 0664 passes with group 0 but is refused with group 1000; 0666 is refused whatever the
  // group.
  if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)) {
    return errorf(Errc::forbidden, "{} {} is writable by other users: refusing its settings (chmod go-w)", what,
                  path);
  }
  return success();
}

}  // namespace

std::string defaultSettingsPath() { return "/etc/tolvar/daemon.conf"; }

Status readSettingsFile(const std::string& path, DaemonSettings& settings, const SettingsFileRules& rules) {
  const unsigned owner = rules.ownerUid.value_or(0);
  // O_NOFOLLOW makes a symbolic link as the last path component fail, and O_NONBLOCK keeps the
  // open from hanging on a FIFO, which the regular-file check then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return success();
    return errorf("settings file {}: {}", path, std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The folder too: whoever may write it may put another file in its place.
  const size_t slash = path.rfind('/');
  // "/etc/tolvar/daemon.conf" gives "/etc/tolvar", "/daemon.conf" gives "/" and a bare
  // "daemon.conf" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0) return errorf("settings folder {}: {}", folder, std::strerror(errno));
  if (auto s = checkOwnership(folderInfo, "settings folder", folder, owner); !s) return s;

  struct stat info {};
  // Asking the descriptor rather than the path ties the checks to the very file that is read
  // below, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd, &info) != 0) return errorf("settings file {}: {}", path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return errorf(Errc::invalid, "settings file {} is not a regular file", path);
  if (auto s = checkOwnership(info, "settings file", path, owner); !s) return s;
  if (static_cast<size_t>(info.st_size) > kMaxSettingsBytes) {
    return errorf(Errc::invalid, "settings file {} is larger than {} bytes", path, kMaxSettingsBytes);
  }

  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  // A read may return fewer bytes than asked, so it repeats. If the file shrank since fstat, read
  // returns 0 and the resize below cuts off the unused zero bytes.
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorf("settings file {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return parseSettings(text, path, settings);
}

}  // namespace tolvar::daemon
