#include "interrupts.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace wirepry {

namespace {

constexpr std::array INTERRUPT_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// The first interrupt's signal, and when it came in microseconds since the
// epoch, the clock of libpcap's frame times. The time is stored first.
volatile std::sig_atomic_t first_signal = 0;
std::atomic<std::int64_t> interrupted_at{0};
std::atomic<pcap_t*> capture_to_stop{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free, "the handler stores the capture without a lock");
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the handler stores the time without a lock");

constexpr std::int64_t MICROSECONDS_PER_SECOND = 1'000'000;
constexpr std::int64_t NANOSECONDS_PER_MICROSECOND = 1'000;

extern "C" void on_interrupt(int signal) {
  if (first_signal != 0) {
    // The second: the signal is blocked while its handler runs, so it is
    // taken, with its default action, as soon as this returns.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    raise(signal);
    return;
  }
  // Without the time, the drain has only its bound of the ring.
  timespec now{};
  interrupted_at = clock_gettime(CLOCK_REALTIME, &now) == 0
                       ? (now.tv_sec * MICROSECONDS_PER_SECOND) + (now.tv_nsec / NANOSECONDS_PER_MICROSECOND)
                       : std::numeric_limits<std::int64_t>::max();
  first_signal = signal;
  pcap_t* capture = capture_to_stop.load();
  if (capture != nullptr) {
    pcap_breakloop(capture);
  }
}

}  // namespace

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : INTERRUPT_SIGNALS) {
    sigaddset(&set, signal);
  }
  return set;
}

// SA_RESTART, so that a write to a slow pipe resumes rather than failing;
// the handler's own mask holds the other interrupts back while it runs.
// A parent (a supervisor, a wrapper) may have left an interrupt blocked,
// which every wait would inherit: they are let in, and one that was
// ignored stays ignored.
void catch_interrupts() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();
  action.sa_flags = SA_RESTART;
  for (const int signal : INTERRUPT_SIGNALS) {
    struct sigaction before = {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
  const sigset_t interrupts = interrupt_set();
  sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
}

void break_on_interrupt(pcap_t* capture) { capture_to_stop = capture; }

int first_interrupt() { return first_signal; }

// The time is read only once an interrupt has come: the handler stores it
// first.
bool captured_after_interrupt(std::int64_t captured_us) {
  return first_signal != 0 && captured_us > interrupted_at.load(std::memory_order_relaxed);
}

void die_by(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  // Not reached unless the signal could not end the process.
  // cppcheck-suppress unreachableCode
  std::_Exit(128 + signal);
}

}  // namespace wirepry
