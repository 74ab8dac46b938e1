// A test's own shim of libpcap, preloaded into the program under test.
//
// Its pcap_activate opens the capture as libpcap's does, then holds the
// program there, inside the open, so that a test can interrupt it and send
// frames before the program has reached its loop. It creates the file that
// WIREPRY_TEST_HELD names, then waits until the file that WIREPRY_TEST_GO
// names exists, for 20 s at most. Without both variables it only opens.
//
// Each capture setting that WIREPRY_TEST_REFUSED names (pcap_set_snaplen,
// say) is refused as libpcap refuses one on an active capture. Named
// there, pcap_activate opens the capture and then warns that promiscuous
// mode is not supported, and pcap_stats fails.
//
// With WIREPRY_TEST_READ_TIMEOUT_MS set, pcap_set_timeout sets that read
// timeout in place of the program's: on libpcap's buffered ring, how long
// the kernel holds back a block that is not full.
//
// With WIREPRY_TEST_HOLD_CLOSE set, its pcap_close waits until the
// program's standard input (a pipe of the test's) is closed or readable
// before it closes the capture: ppoll is one of the few calls the confined
// program may make. It waits 20 s at most, and then says so on standard
// error, where a test sees that it was not let go.
//
// Every other call is libpcap's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

template <typename Function>
Function real(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's result is untyped
  auto* const function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  if (function == nullptr) {
    std::abort();
  }
  return function;
}

// libpcap's error text of `capture`, looked up when it is used: the shim is
// preloaded into the programs that start the capture too (ip netns exec),
// which do not load libpcap.
char* error_text(pcap_t* capture) { return real<char* (*)(pcap_t*)>("pcap_geterr")(capture); }

bool refused(const char* name) {
  const char* setting = std::getenv("WIREPRY_TEST_REFUSED");
  return setting != nullptr && std::strcmp(setting, name) == 0;
}

// A setting of one int, refused when the test names it.
template <const char* NAME>
int set_or_refuse(pcap_t* capture, int value) {
  return refused(NAME) ? PCAP_ERROR_ACTIVATED : real<int (*)(pcap_t*, int)>(NAME)(capture, value);
}

constexpr char SNAPLEN[] = "pcap_set_snaplen";
constexpr char PROMISC[] = "pcap_set_promisc";
constexpr char TIMEOUT[] = "pcap_set_timeout";
constexpr char IMMEDIATE_MODE[] = "pcap_set_immediate_mode";
constexpr char BUFFER_SIZE[] = "pcap_set_buffer_size";

}  // namespace

extern "C" int pcap_set_snaplen(pcap_t* capture, int value) { return set_or_refuse<SNAPLEN>(capture, value); }
extern "C" int pcap_set_promisc(pcap_t* capture, int value) { return set_or_refuse<PROMISC>(capture, value); }
extern "C" int pcap_set_timeout(pcap_t* capture, int value) {
  const char* instead = std::getenv("WIREPRY_TEST_READ_TIMEOUT_MS");
  return set_or_refuse<TIMEOUT>(capture, instead != nullptr ? std::atoi(instead) : value);
}
extern "C" int pcap_set_immediate_mode(pcap_t* capture, int value) {
  return set_or_refuse<IMMEDIATE_MODE>(capture, value);
}
extern "C" int pcap_set_buffer_size(pcap_t* capture, int value) { return set_or_refuse<BUFFER_SIZE>(capture, value); }

extern "C" int pcap_setnonblock(pcap_t* capture, int nonblock, char* errbuf) {
  if (refused("pcap_setnonblock")) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "refused by the test");
    return PCAP_ERROR;
  }
  return real<int (*)(pcap_t*, int, char*)>("pcap_setnonblock")(capture, nonblock, errbuf);
}

extern "C" int pcap_activate(pcap_t* capture) {
  int status = real<int (*)(pcap_t*)>("pcap_activate")(capture);
  if (status == 0 && refused("pcap_activate")) {
    std::snprintf(error_text(capture), PCAP_ERRBUF_SIZE, "warned by the test");
    status = PCAP_WARNING_PROMISC_NOTSUP;
  }
  const char* held = std::getenv("WIREPRY_TEST_HELD");
  const char* go = std::getenv("WIREPRY_TEST_GO");
  if (held != nullptr && go != nullptr) {
    close(open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    constexpr timespec MILLISECOND{0, 1'000'000};
    for (int waited = 0; waited < 20'000 && access(go, F_OK) != 0; ++waited) {
      nanosleep(&MILLISECOND, nullptr);
    }
  }
  return status;
}

extern "C" int pcap_stats(pcap_t* capture, pcap_stat* stats) {
  if (refused("pcap_stats")) {
    std::snprintf(error_text(capture), PCAP_ERRBUF_SIZE, "refused by the test");
    return PCAP_ERROR;
  }
  return real<int (*)(pcap_t*, pcap_stat*)>("pcap_stats")(capture, stats);
}

extern "C" void pcap_close(pcap_t* capture) {
  if (std::getenv("WIREPRY_TEST_HOLD_CLOSE") != nullptr) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const timespec longest{20, 0};
    if (ppoll(&input, 1, &longest, nullptr) == 0) {
      constexpr char NOT_LET_GO[] = "libpcap shim: pcap_close was held 20 s and not let go\n";
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, NOT_LET_GO, sizeof NOT_LET_GO - 1);
    }
  }
  real<void (*)(pcap_t*)>("pcap_close")(capture);
}
