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

// The packet numbers in `output`, checked to run 1, 2, 3, ... Returns how
// many there are, and the first out of order in `gap` (0 if none). A plain
// scan: std::regex takes minutes over the megabytes of a flood's reports on
// an emulated machine.
inline std::size_t count_reports(const std::string& output, std::size_t& gap) {
  const std::string marker = "\nPacket number ";
  std::size_t count = 0;
  gap = 0;
  for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    ++count;
    if (gap == 0 && std::stoul(output.substr(at + marker.size(), 12)) != count) {
      gap = count;
    }
  }
  return count;
}

}  // namespace wirepry::test
