// A test's own shim, preloaded into the program under test: its
// pcap_activate opens the capture as libpcap's does, then holds the program
// there, inside the open, so that a test can interrupt it and send frames
// before the program has reached its loop. It creates the file that
// WIREPRY_TEST_HELD names, then waits until the file that WIREPRY_TEST_GO
// names exists, for 20 s at most. Without both variables it only opens.
#include <dlfcn.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

extern "C" int pcap_activate(pcap_t* capture) {
  using activate_function = int (*)(pcap_t*);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's result is untyped
  auto* const real = reinterpret_cast<activate_function>(dlsym(RTLD_NEXT, "pcap_activate"));
  if (real == nullptr) {
    std::abort();
  }
  const int status = real(capture);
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
