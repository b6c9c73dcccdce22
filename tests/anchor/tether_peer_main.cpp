// An anchor in a process of its own, for the tests that need a peer they
// can kill: reads the anchor token from its first stdin line, starts,
// prints "signature <signature>", answers offers, and stops when stdin ends.
//   tether_peer <API base URL> <name> <domain> <region>
#include <iostream>
#include <string>

#include "tolvar/anchor/anchor.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 5) {
    std::cerr << "usage: tether_peer <API base URL> <name> <domain> <region>\n";
    return 2;
  }
  std::string token;
  std::getline(std::cin, token);
  tolvar::anchor::AnchorOptions options;
  options.heartbeatInterval = 1h;
  options.rtc.localAddresses = {"127.0.0.1"};
  auto anchor = tolvar::anchor::Anchor::NewAnchor(false, true, options);
  if (auto started = anchor->Start(argv[1], token, argv[2], argv[3], argv[4]); !started) {
    std::cerr << "start failed: " << started.error().text() << "\n";
    return 1;
  }
  std::cout << "signature " << anchor->signature() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  anchor->Stop();
  return 0;
}
