/*
 * Builds argument lists for the system's network tools and turns a command into text, without
 * running anything. Arguments stay separate strings until a single line is wanted: one function
 * joins them plainly for people to read, another quotes them for a program to split again.
 */
#include "tolvar/tun/commands.h"

#include <cstdint>

#include <fmt/format.h>

namespace tolvar::tun {

std::string netmaskText(int prefixLength) {
  // Clamped to 0..32, so 64 gives 255.255.255.255.
  const int bits = prefixLength < 0 ? 0 : (prefixLength > 32 ? 32 : prefixLength);
  // Shifting 32 bits by 32 is undefined, hence the case for 0. For 20 the shift is 12, which
  // leaves 0xfffff000, or 255.255.240.0.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

Command netshSetAddress(const std::string& interfaceName, const std::string& ip, const std::string& netmask) {
  // The name is joined to its key as one argument, so a name with spaces stays whole.
  return {"netsh", {"interface", "ip", "set", "address", "name=" + interfaceName, "static", ip, netmask}};
}

Command netshSetDns(const std::string& interfaceName, const std::string& server) {
  return {"netsh", {"interface", "ip", "set", "dns", "name=" + interfaceName, "static", server}};
}

Command routeAddDefault(const std::string& ip, unsigned interfaceIndex) {
  return {"route", {"add", "0.0.0.0", "mask", "0.0.0.0", ip, "metric", "5", "if", std::to_string(interfaceIndex)}};
}

Command routeDeleteDefault(unsigned interfaceIndex) {
  return {"route", {"delete", "0.0.0.0", "mask", "0.0.0.0", "if", std::to_string(interfaceIndex)}};
}

Command routeAddHost(const std::string& ip, const std::string& gateway, unsigned interfaceIndex) {
  return {"route",
          {"add", ip, "mask", "255.255.255.255", gateway, "metric", "1", "if", std::to_string(interfaceIndex)}};
}

Command routeDeleteHost(const std::string& ip) { return {"route", {"delete", ip, "mask", "255.255.255.255"}}; }

std::vector<Command> resolvectlSetDns(const std::string& interfaceName, const std::string& server) {
  return {{"resolvectl", {"dns", interfaceName, server}}, {"resolvectl", {"domain", interfaceName, "~."}}};
}

Command resolvectlRevert(const std::string& interfaceName) { return {"resolvectl", {"revert", interfaceName}}; }

std::string describe(const Command& command) {
  std::string line = command.program;
  for (const auto& arg : command.args) line += " " + arg;
  return line;
}

namespace {

std::string quoteForWindows(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they must be doubled.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: doubled, plus one for the
    // quote itself.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

std::string windowsCommandLine(const Command& command) {
  std::string line = quoteForWindows(command.program);
  for (const auto& arg : command.args) {
    line += ' ';
    line += quoteForWindows(arg);
  }
  return line;
}

}  // namespace tolvar::tun
