#pragma once

// Network configuration as programs with argument lists: built by pure
// functions (so that the exact lists are tested anywhere) and run without a
// shell by runProgram.

#include <string>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::tun {

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// "255.255.240.0" for 20: the first four bytes of an IPv4 prefix's mask.
std::string netmaskText(int prefixLength);

// Windows: the adapter's address, its DNS server, and the default route
// through it (metric 5) and its removal, as netsh and route take them.
Command netshSetAddress(const std::string& interfaceName, const std::string& ip, const std::string& netmask);
Command netshSetDns(const std::string& interfaceName, const std::string& server);
Command routeAddDefault(const std::string& ip, unsigned interfaceIndex);
Command routeDeleteDefault(unsigned interfaceIndex);
// A host route for `ip` through `gateway` on the interface, ahead of the
// tunnel's default route (metric 1), and its removal.
Command routeAddHost(const std::string& ip, const std::string& gateway, unsigned interfaceIndex);
Command routeDeleteHost(const std::string& ip);

// Linux with systemd-resolved: `server` answers every name for the link
// (the routing domain "~." sends all queries there while it is up), and the
// link's settings dropped again.
std::vector<Command> resolvectlSetDns(const std::string& interfaceName, const std::string& server);
Command resolvectlRevert(const std::string& interfaceName);

// Runs the program (found on the executable search path) with exactly these
// arguments and waits for it; its output is discarded. A failure to start
// and a non-zero exit status are errors.
Status runProgram(const Command& command);

// One line for logs: the program and its arguments.
std::string describe(const Command& command);

// The command line Windows hands to the program, quoted so that its runtime
// splits it back into exactly these arguments (the rules of
// CommandLineToArgvW): "C:\\dir with space\\" stays one argument.
std::string windowsCommandLine(const Command& command);

}  // namespace tolvar::tun
