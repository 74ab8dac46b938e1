#include "privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

namespace wirepry {

namespace {

// Clears the permitted, effective, inheritable and ambient sets. The
// bounding set stays as it was: it only limits what a later exec could
// gain, and no_new_privs and the allowlist (which has no exec) leave none.
// glibc has no wrapper for capset; the raw call needs no library.
int clear_capabilities() {
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return errno;  // EINVAL: a kernel without ambient capabilities has none to clear
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
  return syscall(SYS_capset, &header, none.data()) == 0 ? 0 : errno;
}

// Whether the effective set holds `capability`.
bool holds(unsigned capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  return syscall(SYS_capget, &header, sets.data()) == 0 &&
         (sets.at(capability / 32).effective & (1U << (capability % 32))) != 0;
}

// What a small file of /proc holds, or an empty view when it cannot be read
// (no /proc, in a bare chroot); `place` holds the text.
std::string_view read_small_file(const char* path, std::span<char> place) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return {};
  }
  std::size_t length = 0;
  for (ssize_t count = 0;
       length < place.size() && (count = read(file, place.data() + length, place.size() - length)) > 0;) {
    length += static_cast<std::size_t>(count);
  }
  close(file);
  return {place.data(), length};
}

// Whether the user namespace maps `id`, as its uid_map or gid_map says:
// lines of "first-inside first-outside count". A map that cannot be read
// is taken as the initial namespace's, which maps every id. The kernel
// allows 340 lines, of at most 33 bytes each: the place holds them all.
bool mapped(const char* map_path, unsigned id) {
  constexpr std::size_t MAP_LINES = 340;
  constexpr std::size_t MAP_LINE_BYTES = 33;
  constexpr std::size_t LONGEST_MAP = MAP_LINES * MAP_LINE_BYTES;
  std::array<char, LONGEST_MAP + 1> place{};
  std::string_view map = read_small_file(map_path, place);
  if (map.empty()) {
    return true;
  }
  while (!map.empty()) {
    const std::size_t end = std::min(map.find('\n'), map.size());
    std::string_view line = map.substr(0, end);
    map.remove_prefix(std::min(end + 1, map.size()));
    std::array<unsigned long, 3> fields{};
    bool whole = true;
    for (auto& field : fields) {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), field);
      whole = whole && error == std::errc();
      line.remove_prefix(static_cast<std::size_t>(rest - line.data()));
    }
    if (whole && id >= fields[0] && id - fields[0] < fields[2]) {
      return true;
    }
  }
  return false;
}

// Why the process cannot become CAPTURE_UID here, or null when it can: it
// needs CAP_SETUID and CAP_SETGID, the user and group mapped in its user
// namespace, and setgroups allowed there.
const char* why_root_stays() {
  if (!holds(CAP_SETUID) || !holds(CAP_SETGID)) {
    return "it holds no CAP_SETUID and CAP_SETGID";
  }
  if (!mapped("/proc/self/uid_map", CAPTURE_UID) || !mapped("/proc/self/gid_map", CAPTURE_GID)) {
    return "its user namespace maps no uid and gid 65534";
  }
  std::array<char, 16> place{};
  if (read_small_file("/proc/self/setgroups", place).starts_with("deny")) {
    return "its user namespace denies setgroups";
  }
  return nullptr;
}

// Groups, then group, then user: once the user is not root any more it may
// no longer change its groups.
int leave_root() {
  if (setgroups(0, nullptr) != 0 || setresgid(CAPTURE_GID, CAPTURE_GID, CAPTURE_GID) != 0 ||
      setresuid(CAPTURE_UID, CAPTURE_UID, CAPTURE_UID) != 0) {
    return errno;
  }
  return 0;
}

// Where the kernel has socketcall, the one call that multiplexes every
// socket call (i386, s390x, ppc64el), libseccomp gives each rule on a
// direct socket call a twin on socketcall, in which only the call's number
// can be compared: its arguments are in memory that a filter cannot read.
// The twin of the capture's getsockname would let the address of any
// descriptor through. So the program makes those calls directly (below),
// and a second filter refuses socketcall whatever the first allows: of two
// filters, the kernel takes the stricter answer.
int refuse_socketcall() {
#ifdef __NR_socketcall
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    return ENOMEM;
  }
  int error = -seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socketcall), 0);
  error = error != 0 ? error : -seccomp_load(filter);
  seccomp_release(filter);
  return error;
#else
  return 0;
#endif
}

// A user's groups, once root is not left (leaving root sets them all):
// group 0 from a setgid binary (the effective and saved group ids) is
// given up for the real group, which takes no privilege. The
// supplementary groups, and a real group 0, can only be given up with
// CAP_SETGID: with it the group becomes CAPTURE_GID; without it group 0 is
// kept, and `kept_group` says why. Returns 0 or the error number.
int give_up_groups(const char** kept_group) {
  gid_t real_group = 0;
  gid_t effective_group = 0;
  gid_t saved_group = 0;
  if (getresgid(&real_group, &effective_group, &saved_group) != 0) {
    return errno;
  }
  if (real_group != 0 && (effective_group == 0 || saved_group == 0) &&
      setresgid(real_group, real_group, real_group) != 0) {
    return errno;
  }
  if (getuid() == 0) {
    return 0;  // root kept: said as such
  }
  const bool may_set_groups = holds(CAP_SETGID);
  // EPERM: a user namespace that denies setgroups; the groups stay.
  if (may_set_groups && setgroups(0, nullptr) != 0 && errno != EPERM) {
    return errno;
  }
  if (real_group == 0 && may_set_groups && setresgid(CAPTURE_GID, CAPTURE_GID, CAPTURE_GID) != 0) {
    return errno;
  }
  if (real_group == 0 && !may_set_groups && kept_group != nullptr) {
    *kept_group = "its real group id is 0 and it holds no CAP_SETGID";
  }
  return 0;
}

}  // namespace

int install_syscall_filter(int capture_socket) {
  // A refused call of the native system call interface fails with EPERM
  // rather than killing the process (one through another, such as
  // int $0x80 on x86-64, kills it: libseccomp's default for an
  // architecture the filter does not name). The confinement is the same
  // either way (the call does not happen), but a
  // call that a library makes and the allowlist leaves out (pcap_stats
  // opens the interface's drop counters in /sys: refused, libpcap counts
  // them as unknown) then fails like any denied call and is handled as
  // such, instead of killing a capture whose reports have not all been
  // written out.
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) {
    return ENOMEM;
  }
  const auto socket = static_cast<scmp_datum_t>(capture_socket);
  const auto self = static_cast<scmp_datum_t>(getpid());
  const auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(conditions.size()),
                                  std::data(conditions));
  };
  // Argument `index` of the call equals `value`.
  const auto argument = [](unsigned index, scmp_datum_t value) { return scmp_arg_cmp{index, SCMP_CMP_EQ, value, 0}; };
  const std::array results = {
      // The report, the warnings and the failure lines: standard output and
      // standard error only. glibc writes the message of a fatal check (a
      // buffer overflow, a double free, a smashed stack) to standard error
      // with writev before it aborts.
      allow(SCMP_SYS(write), {argument(0, STDOUT_FILENO)}),
      allow(SCMP_SYS(write), {argument(0, STDERR_FILENO)}),
      allow(SCMP_SYS(writev), {argument(0, STDERR_FILENO)}),
      // Waiting for frames: the loop ppolls the socket with the interrupts
      // let in, the drain polls it for the buffered ring's last block, and
      // libpcap polls it.
      // Architectures of the generic system call table (aarch64) have no
      // poll: glibc's poll() makes a ppoll.
      allow(SCMP_SYS(ppoll)),
#ifdef __NR_poll
      allow(SCMP_SYS(poll)),
#endif
#ifdef __NR_ppoll_time64
      // 32-bit architectures whose time_t is 64 bits (Debian 13's armhf):
      // glibc's ppoll is this call.
      allow(SCMP_SYS(ppoll_time64)),
#endif
      allow(SCMP_SYS(rt_sigprocmask)),
      // A wait that a stop signal (SIGSTOP, SIGTSTP, then SIGCONT)
      // interrupted is resumed by the kernel through restart_syscall.
      allow(SCMP_SYS(restart_syscall)),
      // The drop statistics of the capture's socket (pcap_stats).
      allow(SCMP_SYS(getsockopt), {argument(0, socket), argument(1, SOL_PACKET), argument(2, PACKET_STATISTICS)}),
      // When the interface goes down or away, libpcap reads the socket's
      // pending error, then asks whether the socket is still bound to a
      // device and whether that device is up, to ride out a link that
      // goes down and end the capture on one that is gone.
      allow(SCMP_SYS(getsockopt), {argument(0, socket), argument(1, SOL_SOCKET), argument(2, SO_ERROR)}),
      allow(SCMP_SYS(getsockname), {argument(0, socket)}),
      allow(SCMP_SYS(ioctl), {argument(0, socket), argument(1, SIOCGIFFLAGS)}),
      // The interrupt handler notes when it came, by the clock of the
      // frames' times; the vDSO reads it without a system call where the
      // clock source allows, the kernel where it does not.
      allow(SCMP_SYS(clock_gettime), {argument(0, CLOCK_REALTIME)}),
#ifdef __NR_clock_gettime64
      allow(SCMP_SYS(clock_gettime64), {argument(0, CLOCK_REALTIME)}),
#endif
      // Returning from the interrupt handler, and ending by the signal:
      // the default action back, then raise() to this process alone. Only
      // the signals that end the program have their action read or set:
      // the interrupts, SIGPIPE (read when the output's reader has gone)
      // and SIGABRT (which abort() sets back to its default).
      allow(SCMP_SYS(rt_sigreturn)),
#ifdef __NR_sigreturn
      // Where the system call interface has the older return too (i386,
      // armhf, s390x), glibc returns through it from a handler installed
      // without SA_SIGINFO, as the interrupt handler is.
      allow(SCMP_SYS(sigreturn)),
#endif
      allow(SCMP_SYS(rt_sigaction), {argument(0, SIGINT)}),
      allow(SCMP_SYS(rt_sigaction), {argument(0, SIGTERM)}),
      allow(SCMP_SYS(rt_sigaction), {argument(0, SIGHUP)}),
      allow(SCMP_SYS(rt_sigaction), {argument(0, SIGPIPE)}),
      allow(SCMP_SYS(rt_sigaction), {argument(0, SIGABRT)}),
      allow(SCMP_SYS(getpid)),
      allow(SCMP_SYS(gettid)),
      allow(SCMP_SYS(tgkill), {argument(0, self)}),
      // Closing the capture and the exit. pcap_close first asks the kernel
      // to take the ring down, with setsockopt(SOL_PACKET, PACKET_RX_RING)
      // and a request of no frames, then unmaps the ring, frees its own
      // memory and closes the socket. That setsockopt is refused (EPERM),
      // and harmlessly so: libpcap does not look at its result, and the
      // kernel frees a packet socket's rings when the socket is closed
      // (packet_release), which is allowed; a loop that a frame took over
      // gets no way to set up a ring of its own. Only the capture's socket
      // may be closed (libpcap 1.10.3 closes the eventfd of its own
      // pcap_breakloop when the non-blocking capture is activated, before
      // the allowlist; later releases never open it).
      // munmap is not pinned: libpcap keeps the ring's address to itself,
      // and it unmaps nothing else (its other buffers are small blocks of
      // the heap); unmapping memory takes no privilege a frame could use.
      // Then glibc's exit and _exit end every thread at once.
      allow(SCMP_SYS(munmap)),
      allow(SCMP_SYS(close), {argument(0, socket)}),
      allow(SCMP_SYS(exit_group)),
#ifdef WIREPRY_SANITIZERS
      // Only in a sanitizer build: the runtime maps memory for its reports
      // and checks the signal stack when a handler runs.
      allow(SCMP_SYS(mmap)),
#ifdef __NR_mmap2
      allow(SCMP_SYS(mmap2)),
#endif
      allow(SCMP_SYS(mprotect)),
      allow(SCMP_SYS(madvise)),
      allow(SCMP_SYS(sigaltstack)),
      allow(SCMP_SYS(futex)),
#endif
  };
  // libseccomp returns negated error numbers.
  const auto* failed = std::find_if(results.begin(), results.end(), [](int result) { return result != 0; });
  int error = failed != results.end() ? -*failed : 0;
  // The filter that allows everything else first: each load sets
  // no_new_privs with a prctl, which the allowlist then refuses.
  error = error != 0 ? error : refuse_socketcall();
  error = error != 0 ? error : -seccomp_load(filter);
  seccomp_release(filter);
  return error;
}

void raise_permitted_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (syscall(SYS_capget, &header, sets.data()) == 0) {
    for (auto& set : sets) {
      set.effective = set.permitted;
    }
    syscall(SYS_capset, &header, sets.data());
  }
}

const char* drop_privileges(int capture_socket, bool syscall_filter, const char** kept_root, const char** kept_group) {
  // A capability held but not in effect is used to leave root, or to give
  // up groups, before all are cleared.
  raise_permitted_capabilities();
  bool left_root = false;
  if (getuid() == 0 || geteuid() == 0) {
    if (const char* why = why_root_stays(); why != nullptr) {
      if (kept_root != nullptr) {
        *kept_root = why;
      }
    } else {
      if (const int error = leave_root(); error != 0) {
        return std::strerror(error);
      }
      left_root = true;
    }
  }
  if (const int error = left_root ? 0 : give_up_groups(kept_group); error != 0) {
    return std::strerror(error);
  }
  if (const int error = clear_capabilities(); error != 0) {
    return std::strerror(error);
  }
  // Checked once no capability is left: with SECBIT_NO_SETUID_FIXUP
  // inherited, leaving root keeps them until they are cleared.
  if (left_root && (setuid(0) == 0 || seteuid(0) == 0)) {
    return "root could be regained";
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::strerror(errno);
  }
  if (const int error = syscall_filter ? install_syscall_filter(capture_socket) : 0; error != 0) {
    return std::strerror(error);
  }
  return nullptr;
}

}  // namespace wirepry

#if defined(__NR_socketcall) && defined(__NR_getsockopt) && defined(__NR_getsockname)
// The socket calls that libpcap makes once the capture is confined, made
// directly where glibc would make them through socketcall (its i386 and
// s390x builds do, for kernels older than 4.3). Defined in the program,
// they take the place of glibc's for libpcap too. A kernel without the
// direct calls answers ENOSYS, and then socketcall is used: before the
// allowlist it works as glibc's would, after it the call is refused.
namespace {

constexpr long SOCKETCALL_GETSOCKNAME = 6;
constexpr long SOCKETCALL_GETSOCKOPT = 15;

// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg)
int socket_call(long direct, long multiplexed, std::initializer_list<long> arguments) {
  std::array<long, 5> all{};
  std::copy(arguments.begin(), arguments.end(), all.begin());
  const long result = syscall(direct, all[0], all[1], all[2], all[3], all[4]);
  if (result == -1 && errno == ENOSYS) {
    return static_cast<int>(syscall(SYS_socketcall, multiplexed, all.data()));
  }
  return static_cast<int>(result);
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg)

// The arguments as socketcall takes them: each a long.
long as_argument(const void* pointer) {
  return static_cast<long>(
      reinterpret_cast<std::uintptr_t>(pointer));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,cert-dcl58-cpp)
// The C library's signatures, whose pointers the kernel writes through.
// cppcheck-suppress constParameterCallback
extern "C" int getsockopt(int socket, int level, int option, void* value, socklen_t* length) noexcept {
  return socket_call(SYS_getsockopt, SOCKETCALL_GETSOCKOPT,
                     {socket, level, option, as_argument(value), as_argument(length)});
}

// cppcheck-suppress constParameterCallback
extern "C" int getsockname(int socket, sockaddr* address, socklen_t* length) noexcept {
  return socket_call(SYS_getsockname, SOCKETCALL_GETSOCKNAME, {socket, as_argument(address), as_argument(length)});
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name,cert-dcl58-cpp)
#endif
