/*
 * Switches IPv4 forwarding on for the interfaces a portal needs, behind an nftables table per
 * portal, and off again when no portal needs it. A set in each portal's table names the interfaces
 * that portal answers for, so portals learn of one another's needs by reading the sets back
 * through nft. apply() has to come first, since update() refuses to run without the table;
 * restore() removes the table and turns the recorded interfaces off. Forwarding itself is read and
 * written through /proc/sys, while nft and ip run as child processes.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tolvar-portal/portal_network.h"
#include "tolvar/log/logger.h"
#include "tolvar/tun/commands.h"

extern char** environ;

namespace tolvar::portal {
namespace {

// Runs the program without a shell and answers what it wrote (standard
// output and error together); a non-zero exit is an error carrying the
// first line of it, which is where nft and ip say what went wrong.
Result<std::string> programOutput(const tun::Command& command) {
  // The pointers borrow the strings in command, which has to outlive the spawn; the list ends in a
  // null as exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeEnds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 puts on 1
  // and 2 do not carry the flag and stay open there.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return errorf("failed to run {}: {}", command.program, std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return errorf("failed to run {}: {}", command.program, std::strerror(spawned));
  }
  std::string output;
  char buffer[4096];
  // Bounded: the few programs run here answer a few kilobytes at most.
  constexpr size_t kLimit = 4 << 20;
  // End of file comes only once the last write end is closed, which is why the parent closed its
  // own above. Past the limit the loop still drains the pipe: a child blocked on a full one would
  // not exit, and waitpid would hang.
  while (true) {
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < kLimit) output.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errorf("failed to wait for {}: {}", command.program, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  // Without a newline, find gives npos and the whole output is taken.
  const std::string firstLine = output.substr(0, output.find('\n'));
  if (WIFEXITED(status)) return errorf("{} exited with status {}: {}", command.program, WEXITSTATUS(status), firstLine);
  return errorf("{} ended by signal {}", command.program, WTERMSIG(status));
}

// The script travels as one argument with no shell between, so its quotes and semicolons reach nft
// unchanged.
Status runNft(const std::string& script) {
  auto ran = programOutput({"nft", {script}});
  if (!ran) return std::move(ran).error();
  return success();
}

std::string forwardingPath(const std::string& interface) {
  return "/proc/sys/net/ipv4/conf/" + interface + "/forwarding";
}

// Extraction stops at white space, so a file holding "0" and a newline comes back as plain "0",
// the form newlyTurnedOn() compares with.
Result<std::string> readForwarding(const std::string& interface) {
  std::ifstream in(forwardingPath(interface));
  std::string value;
  if (!(in >> value)) return errorf("reading {} failed", forwardingPath(interface));
  return value;
}

Status writeForwarding(const std::string& interface, const char* value) {
  std::ofstream out(forwardingPath(interface));
  // The stream buffers, so a refusal by the kernel may show only at the flush; without it a failed
  // write could pass for success.
  if (!(out << value << '\n') || !out.flush()) {
    return errorf("writing {} failed (needs CAP_NET_ADMIN)", forwardingPath(interface));
  }
  return success();
}

using Claims = HostNetwork::Claims;

// Maps each portal table to the interfaces in its kTurnedOnSet set. This portal's own table is
// included if it exists, so apply() and update() erase it before asking what the others need.
Result<Claims> portalClaims() {
  auto listed = programOutput({"nft", {"-j", "list", "sets", "inet"}});
  if (!listed) return std::move(listed).error();
  // With exceptions off, a parse failure gives a discarded value, which the next test catches.
  auto json = nlohmann::json::parse(*listed, nullptr, false);
  if (json.is_discarded() || !json.contains("nftables") || !json["nftables"].is_array()) {
    return Error("nft listed the sets in a form not understood");
  }
  Claims claims;
  for (const auto& item : json["nftables"]) {
    if (!item.contains("set")) continue;
    const auto& set = item["set"];
    const std::string table = set.value("table", "");
    if (!isPortalTable(table) || set.value("name", "") != kTurnedOnSet) continue;
    // The entry is made even when the set has no elements, so that apply() still finds and removes
    // a leftover table that had turned nothing on.
    auto& interfaces = claims[table];
    if (!set.contains("elem")) continue;
    const auto& elements = set["elem"];
    if (elements.is_string()) interfaces.insert(elements.get<std::string>());
    if (!elements.is_array()) continue;
    for (const auto& element : elements) {
      if (element.is_string()) interfaces.insert(element.get<std::string>());
    }
  }
  return claims;
}

bool claimedByAny(const Claims& claims, const std::string& interface) {
  return std::any_of(claims.begin(), claims.end(), [&](const auto& entry) { return entry.second.contains(interface); });
}

// Turns forwarding off again on the interfaces no portal still needs.
void turnOff(const std::vector<std::string>& interfaces, const Claims& others) {
  for (const auto& interface : interfaces) {
    // A name read back from nft goes into a /proc/sys path.
    if (claimedByAny(others, interface) || !isPlainInterfaceName(interface)) continue;
    // A failure is only logged, so that one interface that cannot be written does not keep the
    // rest switched on.
    if (auto s = writeForwarding(interface, "0"); !s) {
      log::warn("Failed to turn forwarding off again on {}: {}", interface, s.error());
    }
  }
}

}  // namespace

// Asks ip which interface a packet to the address would leave by, and takes "dev" from the first
// entry of the JSON array it prints.
Result<std::string> routeInterface(const std::string& address) {
  auto route = programOutput({"ip", {"-j", "route", "get", address}});
  if (!route) return std::move(route).error();
  auto json = nlohmann::json::parse(*route, nullptr, false);
  if (json.is_discarded() || !json.is_array() || json.empty() || !json[0].is_object() ||
      !json[0].contains("dev") || !json[0]["dev"].is_string()) {
    return errorf("no route to {}", address);
  }
  auto interface = json[0]["dev"].get<std::string>();
  // It goes into nft scripts and /proc/sys paths.
  if (!isPlainInterfaceName(interface)) {
    return errorf("the route to {} leaves by {}, a name not handled", address, interface);
  }
  return interface;
}

Status HostNetwork::apply(ForwardingPlan plan) {
  device_ = plan.device;
  auto claims = portalClaims();
  if (!claims) return claims.error().wrap("listing the portals' nftables sets: ");
  // A portal killed on this device left its table: what it turned on goes
  // back off unless another portal needs it.
  if (auto leftover = claims->find(tableName(device_)); leftover != claims->end()) {
    if (auto s = runNft(tableRemovalScript(device_)); !s) return s.error().wrap("removing the table left behind: ");
    // Copied out before the erase, which destroys the set. The erase in turn precedes turnOff(),
    // or the dead portal's own claim would count as another portal's need and keep forwarding on.
    const std::vector<std::string> left(leftover->second.begin(), leftover->second.end());
    claims->erase(leftover);
    turnOff(left, *claims);
    log::info("Removed what a portal on {} left behind", device_);
  }
  auto turnOn = newlyTurnedOn(plan.interfaces, *claims);
  if (!turnOn) return std::move(turnOn).error();
  plan.turnedOn = *turnOn;
  // The filter first: no moment forwards what the portal does not serve.
  if (auto s = runNft(tableScript(plan)); !s) return s.error().wrap("making the portal's nftables table: ");
  // Set before the writes below, so that restore() removes the table even if one of them fails.
  tableMade_ = true;
  // The device is not recorded in turnedOn_, so restore() does not switch it back.
  if (auto s = writeForwarding(device_, "1"); !s) return s;
  return turnOnAll(*turnOn);
}

// Changes the exported part of a table that apply() made. Interfaces the new plan no longer names
// stay in turnedOn_ and keep forwarding until restore().
Status HostNetwork::update(const ForwardingPlan& plan) {
  if (!tableMade_) return Error("the portal's table is not set up");
  auto claims = portalClaims();
  if (!claims) return claims.error().wrap("listing the portals' nftables sets: ");
  claims->erase(tableName(device_));
  auto turnOn = newlyTurnedOn(plan.interfaces, *claims);
  if (!turnOn) return std::move(turnOn).error();
  if (auto s = runNft(exportedUpdateScript(device_, plan.exported, *turnOn)); !s) {
    return s.error().wrap("updating the portal's nftables table: ");
  }
  return turnOnAll(*turnOn);
}

// Picks the interfaces this portal must later turn off. checked_ has each judged once, because
// after turnOnAll() its file reads "1" and it would look as if it had been on all along. For
// example, eth0 reading "1" with no claim is left alone, while eth1 reading "1" under another
// portal's claim is listed here too, so that the last portal to leave turns it off.
Result<std::vector<std::string>> HostNetwork::newlyTurnedOn(const std::vector<std::string>& interfaces,
                                                            const std::map<std::string, std::set<std::string>>& others) {
  std::vector<std::string> turnOn;
  for (const auto& interface : interfaces) {
    if (interface == device_ || !checked_.insert(interface).second) continue;
    // Another portal turned it on: it was off before either of them.
    if (claimedByAny(others, interface)) {
      turnOn.push_back(interface);
      continue;
    }
    auto value = readForwarding(interface);
    if (!value) return std::move(value).error();
    if (*value == "0") turnOn.push_back(interface);
  }
  return turnOn;
}

Status HostNetwork::turnOnAll(const std::vector<std::string>& interfaces) {
  for (const auto& interface : interfaces) {
    // Recorded before the write, so that restore() also covers an interface whose write failed.
    turnedOn_.push_back(interface);
    if (auto s = writeForwarding(interface, "1"); !s) return s;
  }
  return success();
}

// The table goes first, which takes this portal's claims out of the sets before the others' are
// listed. A second call after a finished one does nothing.
void HostNetwork::restore() {
  if (tableMade_) {
    if (auto s = runNft(tableRemovalScript(device_)); !s) log::warn("Failed to remove the portal's table: {}", s.error());
    tableMade_ = false;
  }
  if (turnedOn_.empty()) return;
  auto others = portalClaims();
  if (!others) log::warn("Failed to list the other portals' nftables sets: {}", others.error());
  turnOff(turnedOn_, others ? *others : Claims{});
  turnedOn_.clear();
  checked_.clear();
}

}  // namespace tolvar::portal
