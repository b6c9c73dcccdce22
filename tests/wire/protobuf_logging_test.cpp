// protobuf's own lines about what peers send never reach standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tolvar/wire/frame.h"
#include "tolvar/wire/protobuf_logging.h"

namespace tolvar::wire {
namespace {

// What the process writes to standard error while `run` runs.
template <typename Fn>
std::string standardErrorOf(Fn&& run) {
  char path[] = "/tmp/tolvar-stderr-XXXXXX";
  const int file = mkstemp(path);
  EXPECT_GE(file, 0);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  run();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

TEST(ProtobufLoggingTest, StringsWithInvalidUtf8FromPeersWriteNothingToStandardError) {
  routeProtobufLogging();
  const std::string invalid = "\x0a\x04\xff\xfe\xc0\x80";
  const std::string written = standardErrorOf([&] {
    for (int i = 0; i < 100; ++i) {
      ArpRequest request;
      (void)decodeBody(invalid, request);
    }
  });
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace tolvar::wire
