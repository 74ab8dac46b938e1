// The system call allowlist the capture loop runs under: in a child that
// installs it, what the loop needs still works, and everything else fails
// with EPERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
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
    if (dup2(results[1], STDOUT_FILENO) < 0 || install_syscall_filter(capture) != 0) {
      _exit(2);
    }
    std::array<unsigned char, CASES.size()> outcomes{};
    for (std::size_t i = 0; i < CASES.size(); ++i) {
      outcomes[i] = static_cast<unsigned char>(CASES[i].call(capture, other));
    }
    syscall(SYS_write, STDOUT_FILENO, outcomes.data(), outcomes.size());
    _exit(0);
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

}  // namespace
}  // namespace wirepry
