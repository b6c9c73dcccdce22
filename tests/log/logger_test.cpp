/*
 * Checks the logger at three depths: the encoder's exact bytes, the free functions that fill a
 * template and hand a line to the log, and a sink writing to the process's real stdout. The first
 * two tests compare finished strings. The last one puts a pipe in place of descriptor 1, lets
 * several threads write through one Logger, and then takes the collected bytes apart line by line
 * to prove that no two lines were interleaved.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/captured_log.h"
#include "tolvar/log/logger.h"

namespace tolvar::log {
namespace {

using namespace std::string_literals;

// The level name is padded to ten characters before the message: "INFO" gets six spaces,
// "LEVEL(-2)" gets one. An unknown level prints its number and uses the reset code as its colour.
// A newline inside the message passes through unchanged.
TEST(Logger, WritesTheExactBytesOfEachLevel) {
  const struct {
    Level level;
    std::string_view message;
    std::string line;
  } cases[] = {
      {Level::Info, "Started daemon on 127.0.0.1:3000", "\x1b[32mINFO      Started daemon on 127.0.0.1:3000\x1b[0m\n"s},
      {Level::Warn, "careful", "\x1b[33mWARN      careful\x1b[0m\n"s},
      {Level::Error, "Failed to stop skiv: boom", "\x1b[31mERROR     Failed to stop skiv: boom\x1b[0m\n"s},
      {Level::Debug, "hidden", "\x1b[34mDEBUG     hidden\x1b[0m\n"s},
      {Level::Fatal, "end", "\x1b[31mFATAL     end\x1b[0m\n"s},
      {static_cast<Level>(-2), "odd", "\x1b[0mLEVEL(-2) odd\x1b[0m\n"s},
      {Level::Info, "two\nlines", "\x1b[32mINFO      two\nlines\x1b[0m\n"s},
  };
  for (const auto& c : cases) EXPECT_EQ(CustomColorEncoder::EncodeEntry(c.level, c.message), c.line);
}

TEST(Logger, DropsDebugBeforeFormattingAndFillsTemplates) {
  testing::CapturedLog captured;
  debug("never {}", 1);
  info("Started daemon on {}", "127.0.0.1:3000");
  error("Failed to unmarshal header: {}", "bad");
  EXPECT_EQ(captured.plainLines(),
            (std::vector<std::string>{"INFO      Started daemon on 127.0.0.1:3000",
                                      "ERROR     Failed to unmarshal header: bad"}));
}

TEST(Logger, StdoutSinkWritesWholeLinesFromManyThreads) {
  // Short lines go out in one write each; lines longer than a pipe holds (an
  // error carrying a long HTTP body) take several, and must still not mix.
  for (const size_t length : {size_t{100}, size_t{100 * 1024}}) {
    SCOPED_TRACE(length);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Keeps the real stdout, so that the test framework can print again once the pipe is taken
    // away.
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);

    StdoutSink sink;
    Logger logger(&sink);
    constexpr int kThreads = 4;
    const int lines = length > 1000 ? 20 : 200;
    std::string collected;
    // Must run while the writers do: a pipe holds a limited amount, and without a reader the
    // writers would block for good.
    std::thread reader([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) collected.append(buffer, static_cast<size_t>(n));
    });
    {
      // The jthreads join when this scope ends, so every line is written before stdout is put
      // back.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&logger, t, lines, length] {
          const std::string filler(length, static_cast<char>('a' + t));
          for (int i = 0; i < lines; ++i) logger.write(Level::Info, "thread {} line {} {}", t, i, filler);
        });
      }
    }
    // Descriptor 1 and fds[1] both refer to the pipe's write end. The reader sees end of file
    // after both are gone, so joining it earlier would hang.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    size_t count = 0, start = 0;
    for (size_t end; (end = collected.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
      const std::string line = collected.substr(start, end - start);
      ASSERT_TRUE(line.starts_with("\x1b[32mINFO      thread ")) << line.substr(0, 80);
      // The thread digit sits at index 22: 5 bytes of colour code, 10 of padded level, 7 of
      // "thread ". Digit 2 gives the mark 'c', the filler that thread used.
      const char mark = static_cast<char>('a' + (line[22] - '0'));
      ASSERT_TRUE(line.ends_with(std::string(length, mark) + "\x1b[0m")) << "line " << count << " is mixed";
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * lines));
  }
}

}  // namespace
}  // namespace tolvar::log
