#pragma once

// One node of the overlay mesh, in the client role (a skiv) or as a gateway
// (a portal). The anchor owns its configuration, lease, session, tables,
// queues and tasks; all of them end when its cancellation token (Ctx) is
// cancelled.
//
// Each concern lives in a file of its own, all members of this class:
//   anchor.cpp            creation, defaults, accessors, Read
//   address_state.cpp     overlay address and subnet, local networks, routability
//   ordell_operations.cpp the seven requests to the API server
//   lifecycle.cpp         Start, heartbeat, Stop
//   messaging.cpp         requests, one-way messages and replies through the
//                         broker; handleMsg, the switch on a received
//                         message's type; the local-network commands
//   ice_servers.cpp       the ICE servers of every tether, resolved once
//   tether.cpp            the Tether record: connection, channel, expiry, teardown
//   tether_handshake.cpp  RTC and the answering side: offer, answer, sync,
//                         candidates, the initiative rule
//   route.cpp, routes.cpp the Route record; ARP next-hop discovery and updates
//   address_class.cpp     private, mapped and unservable addresses
//   stream.cpp            the two ends of an end-to-end stream
//   streams.cpp           stream requests (ML-KEM), responses and updates
//   ingress_limits.cpp    bounds on the ingress streams held
//   data_frame.cpp        the data frame: built around the sealed packet, read as views
//   ip_header.cpp         the destination address of an outbound packet
//   forwarding.cpp        the outbound dispatcher, egressers' sends, transferData
//   egresser.cpp          the Egresser record: queue, job, expiry
//   egresser_tables.cpp   idle and busy egressers, indexed by address
//   data_receive.cpp      data frames arriving on tethers: delivery and relay
//   relay_discoveries.cpp the bounded discoveries a relay makes for others' frames
//   update_limiter.cpp    at most one update or error line per peer and interval
//   status.cpp            the status snapshot (status.h) for the IPC port and metrics
// A file that adds a concern adds its line here.
//
// Threads: values replaced as a whole (config, lease, session, address,
// subnet) are atomic references read without locks; tables are concurrent
// maps; creations are serialised per key by the lock tables.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvar/anchor/drop_counters.h"
#include "tolvar/anchor/egresser_tables.h"
#include "tolvar/anchor/ice_servers.h"
#include "tolvar/anchor/ingress_limits.h"
#include "tolvar/anchor/relay_discoveries.h"
#include "tolvar/anchor/status.h"
#include "tolvar/anchor/update_limiter.h"
#include "tolvar/net/netip.h"
#include "tolvar/base/result.h"
#include "tolvar/broker/control_plane.h"
#include "tolvar/crypto/mlkem/mlkem1024.h"
#include "tolvar/crypto/packet_sealer.h"
#include "tolvar/metrics/anchor_metrics.h"
#include "tolvar/ordell/http_client.h"
#include "tolvar/ordell/records.h"
#include "tolvar/rtc/configuration.h"
#include "tolvar/runtime/atomic_ref.h"
#include "tolvar/runtime/bounded_queue.h"
#include "tolvar/runtime/cancellation.h"
#include "tolvar/runtime/concurrent_map.h"
#include "tolvar/runtime/lock_table.h"

namespace tolvar::runtime {
class TaskPool;
class TimerService;
}  // namespace tolvar::runtime

namespace tolvar::rtc {
class DataChannel;
struct SessionDescription;
}  // namespace tolvar::rtc

namespace tolvar::anchor {

// An IP packet; its buffer travels with it through the queues and belongs to
// whoever holds it.
using Packet = std::vector<uint8_t>;

inline constexpr size_t kPacketQueueCapacity = 1'000'000;
// What the receive path holds for later (packets parked behind a full
// inbound queue, frames waiting to be relayed after discovery), in bytes;
// beyond it frames drop.
inline constexpr size_t kMaxQueuedFrameBytes = 64 << 20;
// Anchors' signatures are UUID texts; a destination longer than this names
// nobody and is not held, looked for or echoed.
inline constexpr size_t kMaxSignatureBytes = 64;
// Packets a tether's round of receiving gathers before they go onto the
// inbound queue without waiting for the round's end.
inline constexpr size_t kReceiveRoundBound = 256;

// Soft-state entries of the later layers; each keeps its own one-shot timer.
class Tether;
enum class TetherSide : unsigned char;
class Route;
class IngressStream;
class EgressStream;
class Egresser;
struct DataFrameView;

struct AnchorOptions {
  // Time limit of every broker request.
  std::chrono::milliseconds timeout{5000};
  // Base of the soft-state expiry times (routes 1x, egress streams 2x,
  // ingress streams 4x, tethers 8x).
  std::chrono::milliseconds cacheTime{15000};
  ordell::HttpOptions http{};
  size_t queueCapacity = kPacketQueueCapacity;
  // Session renewal period (the first renewal comes one period after start).
  std::chrono::milliseconds heartbeatInterval{10000};
  // After a renewal that got no answer, the next comes this much later,
  // doubling up to the interval: an API server back from an outage learns
  // of the anchor (or tells it its session expired) within about a second.
  std::chrono::milliseconds heartbeatRetryDelay{1000};
  // How long Start waits for the first broker connection.
  std::chrono::milliseconds firstConnectionWait{30000};
  // The broker connection's waits between attempts: the first after a
  // loss, doubling up to the second.
  std::chrono::milliseconds brokerFirstReconnectDelay{1000};
  std::chrono::milliseconds brokerReconnectDelay{10000};
  std::chrono::milliseconds brokerConnectTimeout{10000};
  // Threads that run received control messages; handlers may wait up to
  // `timeout` on requests of their own.
  size_t handlerThreads = 16;
  // Every tether's peer connection: ICE servers (resolved once per anchor
  // by Start), interface filter, local addresses and the stack's deadlines.
  rtc::Configuration rtc = builtInRtcConfiguration();
  // A tether whose data channel has not opened this long after it was made
  // is torn down. Default: one request time-out plus the stack's ICE and
  // DTLS deadlines.
  std::optional<std::chrono::milliseconds> tetherSetupDeadline;
  // Sees every data frame received on a tether (after its expiry restarted),
  // by the peer's signature; for diagnostics and the tests of tethers.
  std::function<void(const std::string& peerSignature, std::span<const std::byte> frame)> onDataFrame;
  // Bounds on the ingress streams this anchor serves.
  IngressLimitSettings ingressLimits{};
  // How many packets one egress stream's key seals before the stream
  // expires and the next packet agrees a new key.
  crypto::NonceBudget streamKeyBudget{};
  // Threads that send packets for the egressers (each egresser is a job,
  // not a thread).
  size_t dataPlaneThreads = 2;
  // Threads that find streams, routes and tethers for packets that lack
  // one (each waits up to a request time-out per step); one per address at
  // a time.
  size_t discoveryThreads = 16;
  // Threads that find routes and tethers for frames this anchor relays for
  // others, apart from its own discovery so that no peer's frames ever hold
  // that up; and the bounds on what those discoveries hold.
  size_t relayDiscoveryThreads = 4;
  RelayDiscoverySettings relayDiscovery{};
  // Egressers that may serve one address; each holds up to 1000 packets.
  size_t maxEgressersPerDestination = 4;
  // An egresser ends this long after it last took a packet.
  std::chrono::milliseconds egresserLifetime{60000};
  // The receive path sends at most one stream or ARP update (and logs at
  // most one error line) per peer and identifier in this interval.
  std::chrono::milliseconds updateInterval{1000};
  // A portal of a public domain with an exit to public addresses answers
  // stream requests for them; without an exit it would draw clients'
  // internet traffic and drop it. Only IPv4 ones: the exit carries no IPv6.
  bool offersExit = false;
};

class Anchor : public std::enable_shared_from_this<Anchor> {
 public:
  template <typename V>
  using Table = runtime::ConcurrentMap<std::string, std::shared_ptr<V>>;

  // Never fails. The queues hold nothing until packets arrive.
  static std::shared_ptr<Anchor> NewAnchor(bool portal, bool isPublic, AnchorOptions options = {});

  ~Anchor();
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  // --- Overlay address and local networks (address_state.cpp) ---

  // Sets the overlay address and subnet from CIDR text ("10.0.0.7/16"); on a
  // parse failure both stay as they were.
  Status setCIDR(std::string_view cidr);
  // "10.0.0.7/16", or an error while no address or subnet is set.
  Result<std::string> GetCIDR() const;
  // Serves `network` as a portal, keyed by the address part as received.
  Status AddLocalNetwork(std::string_view network);
  void RemoveLocalNetwork(std::string_view network);
  // Whether this anchor answers a stream request for `ip` from user `uid`:
  // its own overlay address for anyone; as a portal, its local networks for
  // its owner only.
  bool isRoutable(std::string_view ip, std::string_view uid) const;

  // --- Received packets ---

  // Moves the packets already waiting on the inbound queue (at most
  // batchSize, at most bufs.size()) into bufs from its first slot on, without
  // waiting. The caller owns them now.
  size_t Read(std::span<Packet> bufs, size_t batchSize);

  // --- Requests to the API server (ordell_operations.cpp) ---

  Result<ordell::AnchorConfig> GetAnchorConfig(std::string_view anchorName, std::string_view domainName,
                                               std::string_view region);
  Result<ordell::IPlease> LeaseIP();
  Status ReleaseIP();
  Result<std::vector<ordell::LocalNetwork>> FetchLocalNetworks();
  Status Login();
  Status Logout();
  // A renewal answered 403 means the session is gone: the anchor stops (the
  // stop function runs) and the result is "session expired".
  Status renewSession();

  // The API server's base URL and the anchor token (a secret: never logged).
  // Set by the start before any request.
  void setOrdellEndpoint(std::string apiBaseURL, std::string anchorToken);
  // What a session expiry calls to end the anchor: the lifecycle installs a
  // stop that returns at once when another has begun. Without one, the
  // expiry only cancels Ctx.
  void setStopFunction(std::function<void()> stop);
  // Runs the stop function (or cancels Ctx when there is none).
  void stopFromWithin();

  // --- Lifecycle (lifecycle.cpp) ---

  // Configuration, signature, domain key, lease, (portal: local networks),
  // login, broker connection, handlers, heartbeat. A failure returns at once
  // and leaves what was done for Stop. `cancel` ends a start in progress
  // early (it cancels Ctx).
  Status Start(std::string_view apiBaseURL, std::string_view anchorToken, std::string_view anchorName,
               std::string_view domainName, std::string_view region, std::stop_token cancel = {});
  // The machine's addresses or routes changed (a roam, a new uplink): the
  // broker connection is made again at once, and the tethers, whose paths
  // may be gone, are torn down to be made again by the next packet that
  // needs them, instead of waiting for their time-outs.
  void networkChanged();
  // Releases, logs out, disconnects, expires every table and ends every
  // task of the anchor. Runs once; a concurrent caller waits for it. A
  // renewal in flight is abandoned within about a second.
  void Stop();

  // --- Control messages through the broker (messaging.cpp) ---

  Result<broker::MqttMessage> TransmitMsg(const std::string& topic, MessageType type, std::string_view body);
  Status SendMsg(const std::string& topic, MessageType type, std::string_view body);
  Status ReplyMsg(const broker::MqttMessage& request, MessageType type, std::string_view body);
  Result<broker::Envelope> ParseMsg(const broker::MqttMessage& publish);

  // --- Tethers (tether_handshake.cpp) ---

  // The tether to the peer, made by offering when there is none.
  Result<std::shared_ptr<Tether>> RTC(const std::string& peerSignature);
  // The offering side: record, connection, channel "data", offer (not yet
  // applied).
  Result<std::shared_ptr<Tether>> NewEngressTether(const std::string& peerSignature);
  // The answering side: record, connection, the offer applied, answer (not
  // yet applied).
  Result<std::shared_ptr<Tether>> NewIngressTether(const std::string& peerSignature,
                                                   const rtc::SessionDescription& offer);

  // --- Routes (routes.cpp) ---

  // The route to the destination anchor, discovered on the domain topic when
  // there is none.
  Result<std::shared_ptr<Route>> ARP(const std::string& dst);
  // Tells `peerSignature` that `nextHop` (this anchor) no longer forwards to
  // `dst`.
  Status ArpUpdate(const std::string& peerSignature, const std::string& dst, const std::string& nextHop);
  // Enters the route as an ARP answer does (replacing any other to `dst`);
  // also how a test pins the way frames take.
  Result<std::shared_ptr<Route>> addRoute(const std::string& dst, const std::string& nextHop);

  // --- End-to-end streams (streams.cpp) ---

  // The egress stream for the destination address, agreed with the anchor
  // that serves it when there is none.
  Result<std::shared_ptr<EgressStream>> Stream(const std::string& dstIP);
  // Tells `peerSignature` that its stream `id` is unknown here.
  Status StreamUpdate(const std::string& peerSignature, const std::string& id);

  // --- Packet forwarding (forwarding.cpp) ---

  // What one send used: on failure the entries to expire (those that came
  // back), on success the entries to keep alive.
  struct TransferAttempt {
    Status status;
    std::shared_ptr<EgressStream> stream;
    std::shared_ptr<Route> route;
    std::shared_ptr<Tether> tether;
    std::string nextHop;
    // Only without discovery: an entry is missing and must be found first.
    bool needsDiscovery = false;
  };
  enum class Discovery { never, allowed };
  // Sends one packet: its stream, the route to the stream's end, the tether
  // to the next hop, sealed into a data frame on the tether's channel. With
  // Discovery::never a missing entry is reported instead of found.
  TransferAttempt transferData(const std::string& dstIP, std::span<const uint8_t> packet,
                               Discovery discovery = Discovery::allowed);
  // Sends outbound packets from the calling thread (a TUN pump's), each as
  // the dispatcher would, without the hand-off to it: a packet whose
  // egresser has nothing waiting and whose path is ready is sealed and put
  // on its channel here, the others join their egresser's queue. What is
  // left of the packets afterwards is the caller's to discard. Before Start
  // has begun the dispatcher they wait for it on the outbound queue (for
  // room as well). False once the anchor has ended.
  bool sendOutbound(std::span<Packet> packets);
  // Creates, registers and returns an egresser for the address; null when
  // the address has all the egressers it may have.
  std::shared_ptr<Egresser> newEgresser(const std::string& ip);
  const EgresserTables& egressers() const noexcept { return egressers_; }
  // Packets dropped, in all and by reason: unservable destinations, a bound
  // of egressers or held bytes reached, a full send buffer, frames that are
  // not ours to deliver.
  uint64_t droppedPackets() const noexcept { return drops_.total(); }
  const DropCounters& drops() const noexcept { return drops_; }

  // --- Status (status.cpp) ---

  // A copy of what the anchor holds now. Each table is copied under its own
  // lock for a moment; counters are read as they stand; each tether's path
  // is asked of its connection's loop, one short task each.
  AnchorStatus status() const;

  // --- Accessors ---

  bool portal() const noexcept { return portal_; }
  bool isPublic() const noexcept { return public_; }
  // The configured name, domain name, region and owner (empty until the
  // configuration arrives).
  std::string GetName() const;
  std::string GetDomain() const;
  std::string GetRegion() const;
  std::string GetUID() const;
  // False once Ctx is cancelled.
  bool IsAlive() const { return !ctx_.cancelled(); }

  runtime::CancelToken Ctx() const { return ctx_.token(); }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  std::chrono::milliseconds cacheTime() const noexcept { return cacheTime_; }

  std::shared_ptr<const ordell::AnchorConfig> config() const { return config_.load(); }
  std::shared_ptr<const ordell::IPlease> ipLease() const { return ipLease_.load(); }
  std::shared_ptr<const ordell::Session> session() const { return session_.load(); }
  std::shared_ptr<const netip::Address> ip() const { return ip_.load(); }
  std::shared_ptr<const netip::Network> subnet() const { return subnet_.load(); }
  const std::string& signature() const noexcept { return signature_; }
  const std::string& domainSignature() const noexcept { return domainSignature_; }
  metrics::AnchorMetrics* metrics() const noexcept { return Metrics_.get(); }

  runtime::BoundedQueue<Packet>& inboundQueue() noexcept { return inboundQueue_; }
  runtime::BoundedQueue<Packet>& outboundQueue() noexcept { return outboundQueue_; }
  const runtime::ConcurrentMap<std::string, netip::Network>& localNetworks() const noexcept { return localNetworks_; }
  const Table<Tether>& tethers() const noexcept { return tethers_; }
  const Table<rtc::DataChannel>& dataChans() const noexcept { return dataChans_; }
  const Table<Route>& routes() const noexcept { return routes_; }
  const Table<EgressStream>& egressStreams() const noexcept { return egressStreams_; }
  const Table<IngressStream>& ingressStreams() const noexcept { return ingressStreams_; }
  // The peer-connection configuration with its ICE servers resolved (set by
  // Start).
  const rtc::Configuration& rtcConfiguration() const noexcept { return rtcConfig_; }
  ordell::HttpClient& httpClient() noexcept { return httpClient_; }

 private:
  friend class Tether;
  friend class Route;
  // The receive path's fuzz target: it drives receiveData on a tether of
  // its own without a broker.
  friend struct ReceivePathProbe;
  // Tests: a tether record entered without its handshake.
  friend struct TetherProbe;
  friend class EgressStream;
  friend class IngressStream;
  friend class Egresser;
  using StreamKey = crypto::mlkem1024::SharedSecret;
  Anchor(bool portal, bool isPublic, const AnchorOptions& options);

  // The configured name for log lines ("" until configured).
  std::string name() const { return GetName(); }
  // Headers of every request to the API server.
  std::vector<std::string> ordellHeaders(bool withBody) const;
  // Requests of the start and the heartbeat end when Ctx does; the release
  // and the logout of the teardown pass no cancellation.
  std::stop_token requestCancel() const;
  Result<std::string> ordellGet(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
                                std::stop_token cancel);
  Result<ordell::HttpResponse> ordellPost(std::string_view path,
                                          const std::vector<std::pair<std::string, std::string>>& body,
                                          std::stop_token cancel);

  // lifecycle.cpp
  // Errc::cancelled once a stop has ended the start; checked between steps.
  Status checkNotCancelled() const;
  // Stop for the heartbeat: runs the stop unless one has begun, and never
  // waits for another.
  void stopUnlessStopping();
  // True for the one caller that does the stop's work.
  bool beginStop();
  void runStop();
  Status startSteps(std::string_view anchorName, std::string_view domainName, std::string_view region);
  Status connectBroker(const ordell::AnchorConfig& config);
  void heartbeat();
  void stopSteps();
  // Ends the anchor's own threads, except the one it runs on.
  void endThreads();

  // messaging.cpp
  void handleMsg(const broker::MqttMessage& publish, const broker::Envelope& envelope);
  void sendAck(const broker::MqttMessage& request, const std::string& text);
  void sendNack(const broker::MqttMessage& request, const std::string& text);
  void sendCommandReply(const broker::MqttMessage& request, MessageType type, const std::string& text);
  // The local-network command of a request if it decodes and names the
  // owner; otherwise the refusal is logged and nacked.
  std::optional<CmdLocalNetwork> ownersCommand(const broker::MqttMessage& request, std::string_view body,
                                               std::string_view action);
  void handleAddLocalNetwork(const broker::MqttMessage& request, std::string_view body);
  void handleRemoveLocalNetwork(const broker::MqttMessage& request, std::string_view body);

  // tether_handshake.cpp
  Result<std::shared_ptr<Tether>> newTether(const std::string& peerSignature, TetherSide side);
  Result<RTC_Answer> offerRTC(const std::shared_ptr<Tether>& tether);
  Status syncRTC(const std::string& peerSignature);
  Status offerCandiate(const std::string& peerSignature, const std::string& candidate);
  // From the rtc loop: the candidate's request runs in a task.
  void offerCandiateSoon(const std::string& peerSignature, std::string candidate);
  void handleRTC(const broker::MqttMessage& request, std::string_view body);
  // Whether an offer that meets `existing` crosses one of ours (settled by
  // the initiative rule) rather than replacing a tether the peer lost.
  static bool isCrossingOffer(const Tether& existing);
  void handleRTCSync(std::string_view body);
  void handleCandidate(const broker::MqttMessage& request, std::string_view body);
  // Tears every tether down; tethers made after this are refused.
  void closeTethers();
  // Expires every entry present now; each expiry removes only itself.
  template <typename V>
  static void expireEach(const Table<V>& table) {
    table.forEach([](const std::string&, const std::shared_ptr<V>& entry) { entry->triggerTimeout(); });
  }

  // routes.cpp
  // Whether this anchor offers to relay to `wanted`: a route that does not
  // go back through the requester, over a channel open right now.
  bool offersRelay(const std::string& wanted, const std::string& requester) const;
  void handleARP(const broker::MqttMessage& request, std::string_view body);
  void handleArpUpdate(std::string_view body);
  // Removes every route through a torn-down tether's peer at once; their
  // expiry still runs (or, let go before it, their end) and settles the
  // gauge.
  void forgetRoutesThrough(const std::string& nextHop);
  // Ends the streams whose other end is `peerSignature`: a peer whose
  // tether ended may be gone for good (a restarted portal comes back under
  // a new signature), and a stream kept for it would send every packet
  // into a discovery of a signature nobody answers.
  void forgetStreamsOf(const std::string& peerSignature);

  // streams.cpp
  Result<std::shared_ptr<EgressStream>> addEgressStream(const std::string& ip, const std::string& peerSignature,
                                                        const std::string& streamID, StreamKey sharedKey);
  Result<std::shared_ptr<IngressStream>> addIngressStream(const std::string& streamID, const std::string& ip,
                                                          const std::string& peerSignature, StreamKey sharedKey);
  void handleStream(const broker::MqttMessage& request, std::string_view body);
  void handleStreamUpdate(std::string_view body);

  // forwarding.cpp
  // The dispatcher thread: outbound packets to their egressers.
  void processOutboundQueue();
  // `sendHere`: the caller's thread may send the packet itself (see
  // Egresser::sendOrQueue) instead of queueing it for a job.
  void dispatch(Packet& packet, bool sendHere);
  // Expires or keeps alive what a send used, and logs it.
  void settleTransfer(const TransferAttempt& attempt);
  void countDropped(DropReason reason);
  // Expires every egresser, idle ones first.
  void stopEgressers();

  // data_receive.cpp (on the tether's rtc loop thread; never waits)
  void receiveData(const std::shared_ptr<Tether>& tether, std::span<const std::byte> frame);
  void deliverLocally(Tether& tether, const DataFrameView& view);
  // Onto the packets of the tether's current round; they go onto the
  // inbound queue together when the round ends (or holds
  // kReceiveRoundBound packets), behind the tether's parked packets.
  void enqueueInOrder(Tether& tether, Packet&& packet);
  // The end of a round of the tether's loop: its packets onto the inbound
  // queue with one wake-up of the ingress pump; those that find no room
  // park, in order.
  void endReceiveRound(Tether& tether);
  void park(Tether& tether, Packet&& packet);
  // A task: moves the tether's parked packets to the inbound queue, waiting
  // for room.
  void drainParked(Tether& tether);
  void relay(const std::shared_ptr<Tether>& from, const DataFrameView& view, std::span<const std::byte> frame);
  // On the relay discovery pool: ARP and RTC for `dst` may wait for the
  // broker; then the frames that waited go on or their senders are told.
  void discoverForRelay(const std::string& dst);
  // `owned`, when given, holds the frame and is handed to the channel.
  void relayOn(Tether& from, const std::string& dst, const Route& route, Tether& next,
               std::span<const std::byte> frame, std::vector<std::byte>* owned);
  // The Error line "Anchor <name> <what> <subject><detail>" and an ARP update
  // to the sender, at most once per sender, destination and interval.
  void relayFailed(Tether& from, const std::string& dst, std::string_view what, const std::string& subject,
                   std::string_view detail = {});
  void streamUpdateSoon(const std::string& peerSignature, std::string id);

  // Written by the start before any other task of the anchor exists.
  std::string apiBaseURL_;
  std::string anchorToken_;

  runtime::AtomicRef<ordell::AnchorConfig> config_;
  runtime::AtomicRef<ordell::IPlease> ipLease_;
  runtime::AtomicRef<ordell::Session> session_;
  ordell::HttpClient httpClient_;
  const bool public_;
  const bool portal_;
  std::string signature_;
  runtime::AtomicRef<netip::Address> ip_;
  runtime::AtomicRef<netip::Network> subnet_;
  std::string domainSignature_;
  std::vector<uint8_t> domainKey_;
  const std::chrono::milliseconds timeout_;
  runtime::ConcurrentMap<std::string, netip::Network> localNetworks_;
  Table<Tether> tethers_;
  Table<rtc::DataChannel> dataChans_;
  rtc::Configuration rtcConfig_;
  std::chrono::milliseconds tetherSetupDeadline_;
  std::atomic<bool> closingTethers_{false};
  std::atomic<size_t> queuedFrameBytes_{0};
  const std::chrono::milliseconds cacheTime_;
  Table<Route> routes_;
  Table<IngressStream> ingressStreams_;
  Table<EgressStream> egressStreams_;
  IngressLimits ingressLimits_;
  runtime::BoundedQueue<Packet> inboundQueue_;
  runtime::BoundedQueue<Packet> outboundQueue_;
  EgresserTables egressers_;
  DropCounters drops_;
  UpdateLimiter updateLimiter_;
  RelayDiscoveries relayDiscoveries_;
  // The broker connection with its router and correlator; made by Start.
  std::unique_ptr<broker::ControlPlane> brokerConn_;
  // Held where brokerConn_ and Metrics_ are set or reset, and by status():
  // a reader from outside may come at any time, the anchor's own users only
  // between.
  mutable std::mutex statusReadMutex_;
  AnchorOptions options_;
  std::unique_ptr<metrics::AnchorMetrics> Metrics_;
  runtime::CancelSource ctx_;
  runtime::LockTable<std::string> tetherMutexes_;
  runtime::LockTable<std::string> streamMutexes_;
  runtime::LockTable<std::string> routeMutexes_;
  std::atomic<bool> stopBegun_{false};
  std::mutex stopMutex_;
  std::condition_variable stopFinished_;
  bool stopDone_ = false;
  // Task pool and timers of the soft state, made by the start.
  std::unique_ptr<runtime::TaskPool> tasks_;
  std::unique_ptr<runtime::TimerService> timers_;
  // The data plane: egressers' jobs, and the discovery that may wait.
  std::unique_ptr<runtime::TaskPool> dataPlane_;
  std::unique_ptr<runtime::TaskPool> discovery_;
  std::unique_ptr<runtime::TaskPool> relayDiscovery_;
  std::thread heartbeatThread_;
  std::thread dispatcherThread_;
  // Set once the data plane's pools and timers exist and the dispatcher
  // runs: sendOutbound may dispatch on its caller's thread from then on.
  std::atomic<bool> dispatching_{false};

  mutable std::mutex stopFunctionMutex_;
  std::function<void()> stopFunction_;
};

}  // namespace tolvar::anchor
