/*
 * Finds and reads the settings file on Windows, judging it by its owner and access list instead of
 * mode bits. The owner must be an administrative account, and an allow entry that grants a writing
 * right to anyone else refuses the file. Only after these checks is the text read, with a size
 * limit, and handed to parseSettings.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tolvar-daemon/daemon/daemon_settings.h"
#include "tolvar-daemon/daemon/windows_sid.h"
#include "tolvar-daemon/daemon/windows_token_user.h"

namespace tolvar::daemon {
namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;
// WRITE_DAC and WRITE_OWNER count as writing because their holder can grant himself the rest, and
// DELETE because it lets the file be removed and replaced.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                               GENERIC_WRITE | GENERIC_ALL;

// Those who administer the machine anyway: Administrators, SYSTEM and the
// installer service.
bool administrative(const std::string& sid) {
  return sid == kAdministratorsSid || sid == kLocalSystemSid ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::string defaultSettingsPath() {
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  // A length equal to MAX_PATH means the path was cut short, so it is not used.
  if (length > 0 && length < MAX_PATH) {
    std::string beside(program, length);
    // The + 1 keeps the separator: "C:\Apps\x.exe" becomes "C:\Apps\daemon.conf".
    beside = beside.substr(0, beside.find_last_of("\\/") + 1) + "daemon.conf";
    if (fileExists(beside)) return beside;
  }
  PWSTR data = nullptr;
  std::string folder = "C:\\ProgramData";
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data) == S_OK) {
    // With -1 as the input length the size counts the terminating zero: "C:\ProgramData" gives 15,
    // so the string gets 14 characters.
    const int size = WideCharToMultiByte(CP_UTF8, 0, data, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
      folder.assign(static_cast<size_t>(size - 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, data, -1, folder.data(), size, nullptr, nullptr);
    }
  }
  // The buffer must be released whether or not the call succeeded; null is allowed here.
  CoTaskMemFree(data);
  return folder + "\\Tolvar\\daemon.conf";
}

// The rules are not used here: an ownerUid has no effect on Windows.
Status readSettingsFile(const std::string& path, DaemonSettings& settings, const SettingsFileRules&) {
  if (!fileExists(path)) return success();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return errorf("settings file {}: cannot read its permissions", path);
  }
  // `owner` and `dacl` point into the descriptor, so it may be freed only after the access list
  // has been walked.
  struct Freer {
    PSECURITY_DESCRIPTOR d;
    ~Freer() { LocalFree(d); }
  } freer{descriptor};
  if (!administrative(sidText(owner))) {
    return errorf(Errc::forbidden, "settings file {} is not owned by the administrators: refusing its settings",
                  path);
  }
  // A missing DACL grants everyone full access, whereas an empty one grants nobody any and passes
  // the loop below.
  if (!dacl) return errorf(Errc::forbidden, "settings file {} is writable by everyone: refusing its settings", path);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    // The SID is stored inside the entry beginning at SidStart, so that field's address serves as
    // the PSID.
    if (!administrative(sidText(const_cast<DWORD*>(&allowed->SidStart)))) {
      return errorf(Errc::forbidden, "settings file {} is writable by other users: refusing its settings", path);
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // The one extra byte tells a file of exactly 65536 bytes, which is accepted, from a larger one.
  text.resize(kMaxSettingsBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSettingsBytes) {
    return errorf(Errc::invalid, "settings file {} is larger than {} bytes", path, kMaxSettingsBytes);
  }
  return parseSettings(text, path, settings);
}

}  // namespace tolvar::daemon
