// CreateProcessW on the program in the system directory (netsh.exe,
// route.exe): a program of that name in the current directory or early on
// PATH is never run with the daemon's rights.
#include <windows.h>

#include <string>

#include "tolvar/tun/commands.h"

namespace tolvar::tun {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures. With an explicit length the count includes no terminator, and a
  // length of zero would be an error, hence the early return.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

Error lastError(const std::string& what) { return errorf("{}: Windows error {}", what, GetLastError()); }

}  // namespace

Status runProgram(const Command& command) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // For a buffer that is too small the call returns the size it needs, so a length of MAX_PATH or
  // more means no path was written.
  if (length == 0 || length >= MAX_PATH) return lastError("failed to find the system directory");
  // The program is given as a bare name: netsh becomes netsh.exe under the system directory.
  const std::wstring application = std::wstring(system, length) + L"\\" + widen(command.program) + L".exe";
  // CreateProcessW may write to its command line, so it needs a mutable buffer.
  std::wstring line = widen(windowsCommandLine(command));

  // TRUE makes the handle inheritable; the child gets it because CreateProcessW is also told to
  // inherit handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &process);
  // The child has its own inherited copy by now.
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) return lastError("failed to run " + command.program);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  // Both handles belong to the caller and would otherwise leak on each run.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (exitCode != 0) return errorf("{} exited with status {}", command.program, exitCode);
  return success();
}

}  // namespace tolvar::tun
