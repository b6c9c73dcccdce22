#include "tolvar-daemon/daemon/client_tunnel.h"

#include "tolvar/log/logger.h"
#include "tolvar/net/netip.h"
#include "tolvar/tun/commands.h"

namespace tolvar::daemon {
namespace {

// Bytes in front of each packet written to the adapter (Wintun's packet
// header room; the Linux device takes the packet after it).
constexpr size_t kHeadroom = 16;

}  // namespace

skiv::skiv(ClientTunnelOptions options) : options_(std::move(options)) {}

skiv::~skiv() { (void)Stop(); }

Status skiv::Start(const SkivStartParams& params, std::stop_token cancel) {
  if (!options_.makeDevice) {
    if (auto s = prepareDriver(); !s) return s;
  }
  auto device = options_.makeDevice ? options_.makeDevice()
                                    : tun::createTunDevice(tun::kAdapterName, tun::kMtu);
  if (!device) return std::move(device).error();
  device_ = std::move(*device);

  anchor_ = anchor::Anchor::NewAnchor(false, params.isPublic, options_.anchor);
  if (auto started = anchor_->Start(params.apiBaseUrl, params.anchorToken, params.anchorName, params.domainName,
                                    params.region, cancel);
      !started) {
    return started;
  }
  auto cidr = anchor_->GetCIDR();
  if (!cidr) return std::move(cidr).error();
  auto prefix = netip::Prefix::parse(*cidr);
  if (!prefix) return std::move(prefix).error();
  const std::string ip = prefix->address.toString();
  const int prefixLength = prefix->network.prefixLength();
  // Logged inside; the tunnel runs on without what failed.
  (void)configTUN(device_->name(), ip, tun::netmaskText(prefixLength), prefixLength);

  ingressThread_ = std::thread([this] { ingress(); });
  egressThread_ = std::thread([this] { egress(); });
  return success();
}

void skiv::ingress() {
  const auto token = anchor_->Ctx();
  const size_t batch = device_->batchSize();
  std::vector<anchor::Packet> taken(batch);
  std::vector<std::vector<uint8_t>> framed;
  framed.reserve(batch);
  while (!token.cancelled()) {
    // The first packet of a batch is waited for (with the token), so an idle
    // tunnel costs no CPU; the rest are those already waiting.
    auto first = anchor_->inboundQueue().pop(token, runtime::noDeadline());
    if (!first) continue;
    taken[0] = std::move(*first);
    const size_t count = 1 + anchor_->Read(std::span(taken).subspan(1), batch - 1);
    framed.clear();
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> buffer(kHeadroom + taken[i].size());
      std::copy(taken[i].begin(), taken[i].end(), buffer.begin() + kHeadroom);
      framed.push_back(std::move(buffer));
      taken[i] = anchor::Packet();
    }
    // A packet the device does not take is lost, as on any link.
    (void)device_->write(framed, kHeadroom);
  }
  log::info("Skiv ingress stopped");
}

void skiv::egress() {
  const auto token = anchor_->Ctx();
  const size_t batch = device_->batchSize();
  size_t mtu = tun::kMtu;
  if (auto found = device_->mtu(); !found) {
    log::error("failed to get TUN MTU: {}", found.error());
  } else {
    mtu = *found;
  }
  std::vector<std::vector<uint8_t>> buffers(batch, std::vector<uint8_t>(mtu));
  std::vector<size_t> sizes(batch);
  while (!token.cancelled()) {
    auto count = device_->read(buffers, sizes, 0);
    if (!count) {
      // A closed device fails every read: the pump ends with the anchor.
      log::error("failed to read from TUN: {}", count.error());
      if (count.error().code() == Errc::closed) (void)token.sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    for (size_t i = 0; i < *count; ++i) {
      anchor::Packet packet(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
      if (!anchor_->outboundQueue().push(std::move(packet), token, runtime::noDeadline())) break;
    }
  }
  log::info("Skiv egress stopped");
}

Status skiv::Stop() {
  // Once: the daemon stops the tunnel, and its destructor would again.
  if (!ctx_.cancel()) return success();
  if (anchor_) anchor_->Stop();
  // The anchor's stop cancelled its token: the ingress pump ends now, the
  // egress pump once its read returns (closing the device ends it).
  if (ingressThread_.joinable()) ingressThread_.join();
  cleanUp(std::string(tun::kAdapterName));
  Status closed;
  if (device_) closed = device_->close();
  if (egressThread_.joinable()) egressThread_.join();
  return closed;
}

bool skiv::Ended() const { return anchor_ && !anchor_->IsAlive(); }

}  // namespace tolvar::daemon
