// tolvar-ctl's password prompt on a real terminal (a pseudo-terminal whose
// other end this test holds): Ctrl+C there ends the program and leaves the
// terminal's echo on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

// Reads from `fd` until `text` has arrived or the time is up.
bool readUntil(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool echoOn(int fd) {
  termios now{};
  EXPECT_EQ(tcgetattr(fd, &now), 0);
  return (now.c_lflag & ECHO) != 0;
}

TEST(PasswordPromptTest, CtrlCAtThePromptEndsTheProgramWithTheTerminalsEchoOn) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(echoOn(terminal));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    close(controller);
    execl(TOLVAR_CTL, TOLVAR_CTL, "up", "--domain", "demo", "--region", "local", "--backend", "http://127.0.0.1:9",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool prompted = readUntil(controller, "Password: ", 30s);
  // The prompt is up once echo is off.
  for (int i = 0; prompted && echoOn(terminal) && i < 2000; ++i) usleep(5000);
  EXPECT_TRUE(prompted);
  EXPECT_FALSE(echoOn(terminal));
  // Ctrl+C, as typed: the terminal sends SIGINT to the program.
  ASSERT_EQ(write(controller, "\x03", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(echoOn(terminal));
  close(controller);
  close(terminal);
}

}  // namespace
