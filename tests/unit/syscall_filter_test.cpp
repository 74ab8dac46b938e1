// The system call allowlist the capture loop runs under: in a child that
// installs it, what the loop needs still works, and everything else fails
// with EPERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "privileges.h"

namespace wirepry {
namespace {

// The errno of a call, or 0 when it succeeded.
int outcome(long result) { return result >= 0 ? 0 : errno; }

// A call as the child makes it after installing the filter, given the
// capture's socket and another open descriptor, and what it must give.
struct call_case {
  const char* name;
  int expected_errno;  // 0: allowed
  int (*call)(int capture, int other);
};

constexpr const char NOTHING[] = "";

#ifdef WIREPRY_SANITIZERS
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif

// A page of the test's own, for mprotect.
alignas(4096) std::array<char, 4096> PAGE{};

// The bound address of `descriptor`, as libpcap asks it of the capture.
int address_of(int descriptor) {
  sockaddr_ll address{};
  socklen_t length = sizeof address;
  return outcome(syscall(SYS_getsockname, descriptor, &address, &length));
}

// The address of `descriptor` through the C library's getsockname, as
// libpcap calls it: in this binary, as in the program, the direct call.
int library_address_of(int descriptor) {
  sockaddr_ll address{};
  socklen_t length = sizeof address;
  return outcome(getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length));
}

// The loopback interface's flags, read through `descriptor`.
int loopback_flags(int descriptor) {
  ifreq flags{};
  std::strcpy(flags.ifr_name, "lo");
  return outcome(syscall(SYS_ioctl, descriptor, SIOCGIFFLAGS, &flags));
}

// The loopback interface's flags set to what they are: were the filter to
// let the call through, nothing would change.
int loopback_flags_set_as_they_are(int capture) {
  ifreq flags{};
  std::strcpy(flags.ifr_name, "lo");
  if (syscall(SYS_ioctl, capture, SIOCGIFFLAGS, &flags) != 0) {
    return EINVAL;
  }
  return outcome(syscall(SYS_ioctl, capture, SIOCSIFFLAGS, &flags));
}

#ifdef SYS_socketcall
// A socket call through socketcall, which takes the call's arguments in
// memory.
int through_socketcall(long call, std::initializer_list<long> arguments) {
  std::array<long, 5> all{};
  std::copy(arguments.begin(), arguments.end(), all.begin());
  return outcome(syscall(SYS_socketcall, call, all.data()));
}
long as_argument(const void* pointer) { return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer)); }
constexpr long SOCKETCALL_GETSOCKNAME = 6;
constexpr long SOCKETCALL_GETSOCKOPT = 15;
#endif

// What the child makes before it installs the filter, for the calls that
// end or undo something: a page to unmap, a descriptor to close, and a
// handler for the signal it sends itself.
void* spare_page = nullptr;
int spare_descriptor = -1;
volatile std::sig_atomic_t handled = 0;
extern "C" void on_signal(int) { handled = 1; }
extern "C" void on_signal_with_information(int, siginfo_t*, void*) { handled = 1; }

// `signal` sent to this thread, and whether its handler ran and returned.
int handled_signal(int signal) {
  handled = 0;
  const long sent = syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal);
  return sent != 0 ? errno : (handled != 0 ? 0 : EINVAL);
}

// The packet socket's statistics need root to open one.
const std::array CASES = {
    call_case{"write to standard output", 0,
              [](int, int) { return outcome(syscall(SYS_write, STDOUT_FILENO, NOTHING, 0)); }},
    call_case{"write to standard error", 0,
              [](int, int) { return outcome(syscall(SYS_write, STDERR_FILENO, NOTHING, 0)); }},
    call_case{"drop statistics of the capture", 0,
              [](int capture, int) {
                tpacket_stats stats{};
                socklen_t length = sizeof stats;
                return outcome(syscall(SYS_getsockopt, capture, SOL_PACKET, PACKET_STATISTICS, &stats, &length));
              }},
#ifdef SYS_poll
    call_case{"poll the capture", 0,
              [](int capture, int) {
                pollfd socket{capture, POLLIN, 0};
                return outcome(syscall(SYS_poll, &socket, 1, 0));
              }},
#endif
    call_case{"ppoll the capture", 0,
              [](int capture, int) {
                pollfd socket{capture, POLLIN, 0};
                const timespec none{0, 0};
                return outcome(syscall(SYS_ppoll, &socket, 1, &none, nullptr, 0));
              }},
#ifdef SYS_ppoll_time64
    // 32-bit architectures whose time_t is 64 bits (Debian 13's armhf):
    // glibc's ppoll and clock_gettime take these calls.
    call_case{"ppoll_time64 the capture", 0,
              [](int capture, int) {
                pollfd socket{capture, POLLIN, 0};
                const std::array<std::int64_t, 2> none{0, 0};
                return outcome(syscall(SYS_ppoll_time64, &socket, 1, none.data(), nullptr, 0));
              }},
#endif
#ifdef SYS_clock_gettime64
    call_case{"the time of day, 64-bit", 0,
              [](int, int) {
                std::array<std::int64_t, 2> now{};
                return outcome(syscall(SYS_clock_gettime64, CLOCK_REALTIME, now.data()));
              }},
    call_case{"the monotonic clock, 64-bit", EPERM,
              [](int, int) {
                std::array<std::int64_t, 2> now{};
                return outcome(syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, now.data()));
              }},
#endif
    call_case{"pending error of the capture", 0,
              [](int capture, int) {
                int error = 0;
                socklen_t length = sizeof error;
                return outcome(syscall(SYS_getsockopt, capture, SOL_SOCKET, SO_ERROR, &error, &length));
              }},
    call_case{"address of the capture", 0, [](int capture, int) { return address_of(capture); }},
    call_case{"address of another descriptor", EPERM, [](int, int other) { return address_of(other); }},
    call_case{"flags of an interface, through the capture", 0,
              [](int capture, int) { return loopback_flags(capture); }},
    call_case{"flags of an interface, through another descriptor", EPERM,
              [](int, int other) { return loopback_flags(other); }},
    call_case{"setting the flags of an interface", EPERM,
              [](int capture, int) { return loopback_flags_set_as_they_are(capture); }},
    // The calls libpcap makes, through the C library as it makes them.
    call_case{"getsockopt of the capture's statistics, as libpcap calls it", 0,
              [](int capture, int) {
                tpacket_stats stats{};
                socklen_t length = sizeof stats;
                return outcome(getsockopt(capture, SOL_PACKET, PACKET_STATISTICS, &stats, &length));
              }},
    call_case{"getsockname of the capture, as libpcap calls it", 0,
              [](int capture, int) { return library_address_of(capture); }},
    call_case{"getsockname of another descriptor, as libpcap calls it", EPERM,
              [](int, int other) { return library_address_of(other); }},
#ifdef SYS_socketcall
    // The multiplexer, whose arguments a filter cannot read: refused.
    call_case{"socketcall: the capture's statistics", EPERM,
              [](int capture, int) {
                tpacket_stats stats{};
                socklen_t length = sizeof stats;
                return through_socketcall(SOCKETCALL_GETSOCKOPT, {capture, SOL_PACKET, PACKET_STATISTICS,
                                                                  as_argument(&stats), as_argument(&length)});
              }},
    call_case{"socketcall: the capture's pending error", EPERM,
              [](int capture, int) {
                int error = 0;
                socklen_t length = sizeof error;
                return through_socketcall(SOCKETCALL_GETSOCKOPT,
                                          {capture, SOL_SOCKET, SO_ERROR, as_argument(&error), as_argument(&length)});
              }},
    call_case{"socketcall: the address of another descriptor", EPERM,
              [](int, int other) {
                sockaddr_ll address{};
                socklen_t length = sizeof address;
                return through_socketcall(SOCKETCALL_GETSOCKNAME, {other, as_argument(&address), as_argument(&length)});
              }},
#endif
    call_case{"writev to standard error", 0,
              [](int, int) {
                iovec nothing{const_cast<char*>(NOTHING), 0};
                return outcome(syscall(SYS_writev, STDERR_FILENO, &nothing, 1));
              }},
    call_case{"writev to standard output", EPERM,
              [](int, int) {
                iovec nothing{const_cast<char*>(NOTHING), 0};
                return outcome(syscall(SYS_writev, STDOUT_FILENO, &nothing, 1));
              }},
    call_case{"blocking and unblocking the interrupts", 0,
              [](int, int) {
                sigset_t mask;
                return outcome(sigprocmask(SIG_BLOCK, nullptr, &mask));
              }},
    call_case{"an interrupt's action", 0,
              [](int, int) {
                struct sigaction action = {};
                return outcome(sigaction(SIGINT, nullptr, &action));
              }},
    call_case{"SIGPIPE's action", 0,
              [](int, int) {
                struct sigaction action = {};
                return outcome(sigaction(SIGPIPE, nullptr, &action));
              }},
    call_case{"another signal's action", EPERM,
              [](int, int) {
                struct sigaction action = {};
                return outcome(sigaction(SIGUSR2, nullptr, &action));
              }},
    // From the kernel where the vDSO cannot read it: the interrupt
    // handler's time by the frames' clock, and no other clock.
    call_case{"the time of day", 0,
              [](int, int) {
                timespec now{};
                return outcome(syscall(SYS_clock_gettime, CLOCK_REALTIME, &now));
              }},
    call_case{"the monotonic clock", EPERM,
              [](int, int) {
                timespec now{};
                return outcome(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now));
              }},
    call_case{"another clock", EPERM,
              [](int, int) {
                timespec now{};
                return outcome(syscall(SYS_clock_gettime, CLOCK_BOOTTIME, &now));
              }},
    // What ending by a signal takes: the process and thread, the signal to
    // itself, and the return from its handler.
    // A handler installed without SA_SIGINFO, as the interrupts' is,
    // returns through sigreturn where the interface has it (i386, armhf,
    // s390x); one with SA_SIGINFO through rt_sigreturn.
    call_case{"a signal to itself, handled", 0, [](int, int) { return handled_signal(SIGUSR1); }},
    call_case{"a signal to itself, handled with its information", 0, [](int, int) { return handled_signal(SIGURG); }},
    call_case{"a signal to another process", EPERM,
              [](int, int) { return outcome(syscall(SYS_tgkill, getppid(), getppid(), 0)); }},
    // What closing the capture takes; the exit is the child's own _exit.
    call_case{"munmap", 0, [](int, int) { return outcome(syscall(SYS_munmap, spare_page, 4096)); }},
    call_case{"close another descriptor", EPERM,
              [](int, int) { return outcome(syscall(SYS_close, spare_descriptor)); }},
    // With no call to resume, the kernel answers EINTR; refused, EPERM.
    call_case{"restart_syscall", EINTR, [](int, int) { return outcome(syscall(SYS_restart_syscall)); }},
    // The sanitizer runtime maps memory of its own; nothing else may. (On
    // 32-bit architectures the call is mmap2, whose offset counts pages.)
    call_case{"mmap", SANITIZER_BUILD ? 0 : EPERM,
              [](int, int) {
#ifdef SYS_mmap
                constexpr long MMAP = SYS_mmap;
#else
                constexpr long MMAP = SYS_mmap2;
#endif
                return outcome(
                    syscall(MMAP, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
              }},
    call_case{
        "mprotect", SANITIZER_BUILD ? 0 : EPERM,
        [](int, int) { return outcome(syscall(SYS_mprotect, PAGE.data(), PAGE.size(), PROT_READ | PROT_WRITE)); }},
    call_case{"another option of the capture", EPERM,
              [](int capture, int) {
                int type = 0;
                socklen_t length = sizeof type;
                return outcome(syscall(SYS_getsockopt, capture, SOL_SOCKET, SO_TYPE, &type, &length));
              }},
    call_case{"write to another descriptor", EPERM,
              [](int, int other) { return outcome(syscall(SYS_write, other, NOTHING, 0)); }},
    call_case{"openat", EPERM,
              [](int, int) { return outcome(syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY)); }},
    call_case{"socket", EPERM, [](int, int) { return outcome(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0)); }},
    call_case{"execve", EPERM,
              [](int, int) {
                const char* arguments[] = {"/bin/true", nullptr};
                return outcome(syscall(SYS_execve, arguments[0], arguments, nullptr));
              }},
    call_case{"kill another process", EPERM, [](int, int) { return outcome(syscall(SYS_kill, getppid(), 0)); }},
    call_case{"setuid", EPERM, [](int, int) { return outcome(syscall(SYS_setuid, 0)); }},
    call_case{"chdir", EPERM, [](int, int) { return outcome(syscall(SYS_chdir, "/")); }},
    // Last, as nothing can use the capture after it.
    call_case{"close the capture", 0, [](int capture, int) { return outcome(syscall(SYS_close, capture)); }},
};

TEST(SyscallFilter, AllowsWhatTheCaptureLoopNeedsAndNothingElse) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a packet socket, whose statistics the capture reads, needs root";
  }
  const int capture = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(capture, 0) << std::strerror(errno);
  const int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::array<int, 2> results{};
  ASSERT_EQ(pipe(results.data()), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The outcomes go back through standard output, which the filter lets
    // the child write, one byte each.
    spare_page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    spare_descriptor = dup(other);
    struct sigaction plain = {};
    plain.sa_handler = on_signal;
    struct sigaction with_information = {};
    with_information.sa_sigaction = on_signal_with_information;
    with_information.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &plain, nullptr);
    sigaction(SIGURG, &with_information, nullptr);
    if (spare_page == MAP_FAILED || spare_descriptor < 0 || dup2(results[1], STDOUT_FILENO) < 0 ||
        install_syscall_filter(capture) != 0) {
      _exit(2);
    }
    std::array<unsigned char, CASES.size()> outcomes{};
    for (std::size_t i = 0; i < CASES.size(); ++i) {
      outcomes[i] = static_cast<unsigned char>(CASES[i].call(capture, other));
    }
    syscall(SYS_write, STDOUT_FILENO, outcomes.data(), outcomes.size());
    _exit(0);  // exit_group: the parent sees the child exit normally
  }
  close(results[1]);
  std::array<unsigned char, CASES.size()> outcomes{};
  const ssize_t length = read(results[0], outcomes.data(), outcomes.size());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the filter could not be installed";
  ASSERT_EQ(length, static_cast<ssize_t>(outcomes.size()));
  for (std::size_t i = 0; i < CASES.size(); ++i) {
    EXPECT_EQ(outcomes[i], CASES[i].expected_errno)
        << CASES[i].name << ": " << (outcomes[i] == 0 ? "allowed" : std::strerror(outcomes[i]));
  }
  close(results[0]);
  close(capture);
  close(other);
}

// glibc's own fatal check, as a buffer overflow that _FORTIFY_SOURCE caught
// ends in: its message, then abort().
extern "C" [[noreturn]] void __chk_fail();  // NOLINT(bugprone-reserved-identifier)

// What a child that fails glibc's fatal check writes to standard error and
// how it ends, with or without the filter.
struct fatal_end {
  std::string message;
  int signal;
};
fatal_end fail_a_fatal_check(bool filtered) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) {
    return {"no pipe", 0};
  }
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(ends[1], STDERR_FILENO) < 0 || (filtered && install_syscall_filter(STDERR_FILENO + 1) != 0)) {
      _exit(2);
    }
    __chk_fail();
  }
  close(ends[1]);
  std::string message;
  std::array<char, 512> chunk{};
  ssize_t length = 0;
  while ((length = read(ends[0], chunk.data(), chunk.size())) > 0) {
    message.append(chunk.data(), static_cast<std::size_t>(length));
  }
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {message, WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status)};
}

TEST(SyscallFilter, AGlibcFatalCheckStillShowsItsMessage) {
  const fatal_end unfiltered = fail_a_fatal_check(false);
  const fatal_end filtered = fail_a_fatal_check(true);
  EXPECT_NE(unfiltered.message, "");
  EXPECT_EQ(filtered.message, unfiltered.message);
  EXPECT_EQ(unfiltered.signal, SIGABRT);
  EXPECT_EQ(filtered.signal, SIGABRT);
}

}  // namespace
}  // namespace wirepry
