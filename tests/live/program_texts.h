// The program's fixed texts, as a user sees them.
#pragma once

#include <cstddef>
#include <string>

namespace wirepry::test {

inline const std::string BANNER =
    "wirepry - Wirepry using libpcap\n"
    "Copyright (c) 2026 the wirepry authors\n"
    "Free software under the MIT License, without warranty of any kind.\n"
    "\n";

inline const std::string USAGE =
    "Usage: wirepry [interface]\n"
    "\n"
    "Options:\n"
    "    interface    Listen on <interface> for packets.\n"
    "\n";

inline std::string startup_report(const std::string& device, std::size_t packets = 10) {
  return "Device: " + device + "\nNumber of packets: " + std::to_string(packets) + "\nFilter expression: udp\n";
}

inline const std::string COMPLETION = "\nCapture complete.\n";

}  // namespace wirepry::test
