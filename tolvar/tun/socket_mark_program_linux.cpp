/*
 * Assembles a tiny BPF program in memory, has the kernel verify and load it, and attaches it to a
 * cgroup directory's socket-creation hook. attachSocketMarkProgram() drives the steps in that
 * order, since attaching needs a descriptor for both the loaded program and the cgroup. Descriptor
 * closes the two on every way out; once attached, the program is held by the cgroup and no longer
 * by this process.
 */
#include "tolvar/tun/socket_mark_program.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tolvar::tun {
namespace {

// Sole owner of a descriptor, hence no copying: a copy would close the same number twice. A
// negative value, as from a failed open(), is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

long bpf(int command, bpf_attr& attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

bpf_insn instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t offset, int32_t immediate) {
  bpf_insn insn{};
  insn.code = code;
  insn.dst_reg = dst & 0xf;
  insn.src_reg = src & 0xf;
  insn.off = offset;
  insn.imm = immediate;
  return insn;
}

// r1 is the socket being made; a return of 1 lets its creation go on.
//   r2 = mark; sk->mark = r2; r0 = 1; exit
void markingProgram(uint32_t mark, bpf_insn (&out)[4]) {
  out[0] = instruction(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, static_cast<int32_t>(mark));
  // The move above sign-extends its immediate to 64 bits, but this store writes only the low 32. A
  // mark of 0x80000001 becomes 0xffffffff80000001 in r2 and is still stored as 0x80000001.
  out[1] = instruction(BPF_STX | BPF_W | BPF_MEM, BPF_REG_1, BPF_REG_2,
                       static_cast<int16_t>(offsetof(bpf_sock, mark)), 0);
  out[2] = instruction(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1);
  out[3] = instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}

Result<int> loadProgram(uint32_t mark, bool withLog, std::string& verifierLog) {
  bpf_insn program[4];
  markingProgram(mark, program);
  static constexpr char kLicense[] = "GPL";
  char log[4096] = {};
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_CGROUP_SOCK;
  attr.expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
  attr.insns = reinterpret_cast<uintptr_t>(program);
  attr.insn_cnt = 4;
  attr.license = reinterpret_cast<uintptr_t>(kLicense);
  // The kernel's name field holds 16 bytes including the terminator; this name takes 12.
  std::memcpy(attr.prog_name, "tolvar_mark", sizeof "tolvar_mark");
  if (withLog) {
    attr.log_level = 1;
    attr.log_buf = reinterpret_cast<uintptr_t>(log);
    attr.log_size = sizeof log;
  }
  const long fd = bpf(BPF_PROG_LOAD, attr);
  if (fd < 0) {
    // Saved first, because building the log string may change errno. Without withLog the buffer is
    // still all zero, so verifierLog comes out empty.
    const int error = errno;
    verifierLog = std::string(log, strnlen(log, sizeof log));
    return errorf("load the socket mark program: {}", std::strerror(error));
  }
  return static_cast<int>(fd);
}

}  // namespace

Status attachSocketMarkProgram(const std::string& cgroupDirectory, uint32_t mark) {
  std::string verifierLog;
  auto loaded = loadProgram(mark, false, verifierLog);
  if (!loaded) {
    // Loaded again only to learn why: the verifier explains a refusal in its
    // log, which costs nothing to skip when all goes well.
    (void)loadProgram(mark, true, verifierLog);
    while (!verifierLog.empty() && verifierLog.back() == '\n') verifierLog.pop_back();
    // The log stays empty when the kernel refuses before the verifier runs, for example for lack
    // of privilege; the first attempt's error then says all there is.
    if (verifierLog.empty()) return std::move(loaded).error();
    return Error(loaded.error().text() + " (" + verifierLog + ")");
  }
  const Descriptor program(*loaded);
  const Descriptor cgroup(::open(cgroupDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.get() < 0) return errorf("open cgroup {}: {}", cgroupDirectory, std::strerror(errno));
  bpf_attr attr{};
  attr.target_fd = static_cast<uint32_t>(cgroup.get());
  attr.attach_bpf_fd = static_cast<uint32_t>(program.get());
  attr.attach_type = BPF_CGROUP_INET_SOCK_CREATE;
  // Without this flag the attachment would be exclusive, and would fail beside programs already
  // attached in multi mode.
  attr.attach_flags = BPF_F_ALLOW_MULTI;
  if (bpf(BPF_PROG_ATTACH, attr) != 0) {
    return errorf("attach the socket mark program to cgroup {}: {}", cgroupDirectory, std::strerror(errno));
  }
  return success();
}

}  // namespace tolvar::tun
