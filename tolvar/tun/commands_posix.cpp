// posix_spawnp with the argument vector as given: no shell ever sees it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "tolvar/tun/commands.h"

extern char** environ;

namespace tolvar::tun {

Status runProgram(const Command& command) {
  std::vector<char*> argv;
  // The casts only satisfy the parameter type. The pointers borrow the strings of command, which
  // must stay unchanged until the spawn returns.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child, so the daemon's own output is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The error number is the return value here, not errno.
  if (spawned != 0) return errorf("failed to run {}: {}", command.program, std::strerror(spawned));
  int status = 0;
  // A signal may interrupt the wait; trying again gets the child reaped and its status filled in.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errorf("failed to wait for {}: {}", command.program, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return success();
  if (WIFEXITED(status)) return errorf("{} exited with status {}", command.program, WEXITSTATUS(status));
  // Without WUNTRACED, waitpid reports only children that have ended, so one that did not exit was
  // killed by a signal.
  return errorf("{} ended by signal {}", command.program, WTERMSIG(status));
}

}  // namespace tolvar::tun
