// Datagrams that live tests send, and the reports they expect of them.
#pragma once

#include <string>
#include <vector>

#include "support/frames.h"
#include "support/reference_report.h"

namespace wirepry::test {

// A UDP frame from host B to host A whose payload of `payload_size` bytes
// runs through many byte values.
inline frame_bytes udp_frame_of_size(std::size_t payload_size) {
  udp_datagram datagram;
  datagram.source_port = static_cast<std::uint16_t>(40000 + payload_size);
  datagram.payload.resize(payload_size);
  for (std::size_t i = 0; i < payload_size; ++i) {
    datagram.payload[i] = static_cast<std::uint8_t>(i * 31 + payload_size);
  }
  return build_udp_frame(datagram);
}

// `count` such frames, of `first_size` bytes of payload and one more each.
inline std::vector<frame_bytes> datagrams(std::size_t count, std::size_t first_size) {
  std::vector<frame_bytes> frames;
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(udp_frame_of_size(first_size + i));
  }
  return frames;
}

// The reports of `frames`, numbered from `first`.
inline std::string reports_of(const std::vector<frame_bytes>& frames, int first = 1) {
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    text += reference_udp_report(first + static_cast<int>(i), frames[i]);
  }
  return text;
}

}  // namespace wirepry::test
