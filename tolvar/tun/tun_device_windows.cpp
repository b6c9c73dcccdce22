// A Wintun adapter: wintun.dll loaded from the executable's directory or the
// system directory only (never the general search path), one adapter with a
// fixed GUID, and a packet session with an 8 MiB ring. A read waits for the
// session's read event together with a cancel event that close() sets.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "tolvar/tun/tun_device.h"

namespace tolvar::tun {
namespace {

// The DLL's entry points (Wintun 0.14 API).
struct WintunAdapter;
struct WintunSession;
using CreateAdapterFn = WintunAdapter*(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* guid);
using CloseAdapterFn = void(WINAPI*)(WintunAdapter*);
using StartSessionFn = WintunSession*(WINAPI*)(WintunAdapter*, DWORD capacity);
using EndSessionFn = void(WINAPI*)(WintunSession*);
using ReadWaitEventFn = HANDLE(WINAPI*)(WintunSession*);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSession*, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(WintunSession*, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession*, DWORD size);
using SendPacketFn = void(WINAPI*)(WintunSession*, const BYTE*);

// Copies share one load of the DLL: the pointers stay valid only until FreeLibrary(module), which
// must be called exactly once, after the last call through them.
struct WintunApi {
  HMODULE module = nullptr;
  CreateAdapterFn createAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  StartSessionFn startSession = nullptr;
  EndSessionFn endSession = nullptr;
  ReadWaitEventFn readWaitEvent = nullptr;
  ReceivePacketFn receivePacket = nullptr;
  ReleaseReceivePacketFn releaseReceivePacket = nullptr;
  AllocateSendPacketFn allocateSendPacket = nullptr;
  SendPacketFn sendPacket = nullptr;
};

// The same requested GUID on every start, so Windows keeps one network
// profile for the adapter.
constexpr GUID kAdapterGuid = {0x5d3a1c2e, 0x7b4f, 0x4e61, {0x9a, 0x0d, 0x3c, 0x82, 0x6e, 0x1f, 0x47, 0xb5}};
// Wintun accepts only a power of two from 128 KiB to 64 MiB; 0x800000 is 2^23 bytes.
constexpr DWORD kRingCapacity = 0x800000;
constexpr size_t kBatch = 1;

// The default argument is evaluated at the call, so call this before anything that may change the
// thread's last error, such as FreeLibrary.
Error windowsError(std::string_view what, DWORD code = GetLastError()) {
  return errorf("{}: Windows error {}", what, code);
}

template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out != nullptr;
}

Result<WintunApi> loadWintun() {
  WintunApi api;
  api.module = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!api.module) return windowsError("failed to load wintun.dll");
  // The chain ends at the first missing name and leaves the later pointers null, so a partly
  // filled table must not leave this function; the DLL is unloaded instead.
  const bool all = resolve(api.module, "WintunCreateAdapter", api.createAdapter) &&
                   resolve(api.module, "WintunCloseAdapter", api.closeAdapter) &&
                   resolve(api.module, "WintunStartSession", api.startSession) &&
                   resolve(api.module, "WintunEndSession", api.endSession) &&
                   resolve(api.module, "WintunGetReadWaitEvent", api.readWaitEvent) &&
                   resolve(api.module, "WintunReceivePacket", api.receivePacket) &&
                   resolve(api.module, "WintunReleaseReceivePacket", api.releaseReceivePacket) &&
                   resolve(api.module, "WintunAllocateSendPacket", api.allocateSendPacket) &&
                   resolve(api.module, "WintunSendPacket", api.sendPacket);
  if (!all) {
    FreeLibrary(api.module);
    return Error("wintun.dll lacks an entry point of the Wintun 0.14 API");
  }
  return api;
}

// Turns each byte into one wide character of the same number. The step through unsigned char keeps
// byte 0xE9 at 0x00E9; a signed char would be extended to 0xFFE9.
std::wstring widen(std::string_view text) {
  std::wstring wide;
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

Error closedError() { return Error("TUN device is closed", Errc::closed); }

// Owns the adapter, the session, both events and the loaded DLL until close(). A null session_
// marks the device closed, and each method that uses the session tests it under mutex_ first.
class WintunDevice final : public TunDevice {
 public:
  WintunDevice(WintunApi api, WintunAdapter* adapter, WintunSession* session, HANDLE cancel, std::string name)
      : api_(api), adapter_(adapter), session_(session), cancel_(cancel), name_(std::move(name)) {}
  ~WintunDevice() override { (void)close(); }

  size_t batchSize() const override { return kBatch; }
  Result<size_t> mtu() const override { return kMtu; }
  const std::string& name() const override { return name_; }

  Result<size_t> read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    // Held through the wait as well, so close() cannot free the session or its packet memory under
    // a read. write() and interruptRead() take the lock shared too and can therefore run while a
    // read blocks.
    std::shared_lock lock(mutex_);
    if (!session_) return closedError();
    if (bufs.empty() || sizes.empty()) return size_t{0};
    const HANDLE waits[3] = {api_.readWaitEvent(session_), cancel_, interrupt_};
    for (;;) {
      DWORD size = 0;
      BYTE* packet = api_.receivePacket(session_, &size);
      if (packet) {
        auto& buffer = bufs[0];
        const size_t room = buffer.size() > offset ? buffer.size() - offset : 0;
        // A packet longer than the room is cut: with a 1500-byte buffer and offset 16, at most
        // 1484 bytes are copied.
        const size_t copied = size < room ? size : room;
        std::memcpy(buffer.data() + offset, packet, copied);
        // The packet lies in the session's ring, so it goes back only after the copy.
        api_.releaseReceivePacket(session_, packet);
        sizes[0] = copied;
        return size_t{1};
      }
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return closedError();
      if (code != ERROR_NO_MORE_ITEMS) return windowsError("failed to receive from the adapter", code);
      // Reached only with the ring empty, so an interrupt set while packets are queued stays
      // pending until a read has drained them.
      const DWORD woken = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      // The interrupt event resets itself as it wakes this wait.
      if (woken == WAIT_OBJECT_0 + 2 && !closing_) return Error("TUN read interrupted", Errc::cancelled);
      // Cancel, an interrupt during closing and a failed wait all end here; only the read event
      // goes round to receive again.
      if (woken != WAIT_OBJECT_0) return closedError();
    }
  }

  Status write(std::span<const std::vector<uint8_t>> bufs, size_t offset) override {
    std::shared_lock lock(mutex_);
    if (!session_) return closedError();
    Status result;
    for (const auto& buffer : bufs) {
      // A buffer with nothing behind the offset is skipped; one of 116 bytes at offset 16 sends
      // 100.
      if (buffer.size() <= offset) continue;
      const DWORD size = static_cast<DWORD>(buffer.size() - offset);
      BYTE* packet = api_.allocateSendPacket(session_, size);
      if (!packet) {
        // Keeps the first failure but still tries the remaining buffers.
        if (result) result = windowsError("failed to send to the adapter");
        continue;
      }
      std::memcpy(packet, buffer.data() + offset, size);
      api_.sendPacket(session_, packet);
    }
    return result;
  }

  void interruptRead() override {
    std::shared_lock lock(mutex_);
    if (session_) SetEvent(interrupt_);
  }

  Status close() override {
    // Must come before the exclusive lock: a blocked read holds the lock shared and waits without
    // a time limit, so locking first would deadlock.
    if (!closing_.exchange(true)) SetEvent(cancel_);
    std::unique_lock lock(mutex_);
    if (!session_) return success();
    // The session belongs to the adapter, and both calls need the DLL, so it is unloaded last.
    api_.endSession(session_);
    api_.closeAdapter(adapter_);
    CloseHandle(cancel_);
    CloseHandle(interrupt_);
    FreeLibrary(api_.module);
    session_ = nullptr;
    adapter_ = nullptr;
    return success();
  }

 private:
  std::shared_mutex mutex_;
  WintunApi api_;
  WintunAdapter* adapter_;
  WintunSession* session_;
  HANDLE cancel_;
  // Auto-reset: one interruptRead() ends one read.
  HANDLE interrupt_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> closing_{false};
  const std::string name_;
};

}  // namespace

// Each failure undoes the steps before it in reverse order; on success the device takes over what
// they made.
Result<std::unique_ptr<TunDevice>> createTunDevice(std::string_view name, size_t /*mtu: Wintun's is 1500*/,
                                                   bool /*offloads: Wintun has none*/) {
  auto api = loadWintun();
  if (!api) return std::move(api).error();
  const std::wstring wideName = widen(name);
  WintunAdapter* adapter = api->createAdapter(wideName.c_str(), L"Tolvar", &kAdapterGuid);
  if (!adapter) {
    auto error = windowsError("failed to create the Wintun adapter");
    FreeLibrary(api->module);
    return error.wrap("Error creating interface: ");
  }
  WintunSession* session = api->startSession(adapter, kRingCapacity);
  if (!session) {
    auto error = windowsError("failed to start the Wintun session");
    api->closeAdapter(adapter);
    FreeLibrary(api->module);
    return error.wrap("Error starting session: ");
  }
  // Manual-reset, unlike the interrupt event: once close() sets it, it stays set for later waits
  // too.
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return std::unique_ptr<TunDevice>(
      std::make_unique<WintunDevice>(*api, adapter, session, cancel, std::string(name)));
}

}  // namespace tolvar::tun
