// The live capture: its open, and the loop that hands every frame the
// kernel captures to the report until the count is reached, the capture
// fails, a report cannot be written, or an interrupt ends it.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <optional>
#include <span>

#include "report/packet_report.h"

namespace wirepry {

// Opens a promiscuous, non-blocking capture on `device` for `packet_count`
// frames: in libpcap's immediate mode, its ring sized for them, or on
// libpcap's buffered ring where no immediate ring holds them
// (capture_open.cpp). Returns null
// with the reason in `errbuf`, worded as pcap_open_live words the same
// failure; opened, `errbuf` holds libpcap's warning, or is empty.
pcap_t* open_capture(const char* device, std::span<char, PCAP_ERRBUF_SIZE> errbuf, int packet_count);

// Whether a capture of `packet_count` frames takes libpcap's buffered ring:
// no immediate ring holds them all. Only then may a frame the kernel
// dropped have cost a report: in a ring that holds them all, a frame is
// dropped only while the ring is full of frames that come before it, which
// are enough for the count.
bool ring_is_buffered(int packet_count);

// At most how many frames the ring of a capture of `packet_count` frames
// holds.
int ring_frames(int packet_count);

// How the capture ended; `going_on` only from capture_ending, for a
// dispatch after which it has not.
enum class capture_end : std::uint8_t { going_on, complete, interrupted, capture_failed, write_failed, wait_failed };

struct capture_outcome {
  capture_end end;
  int wait_error;  // with wait_failed, the errno of the wait
};

// Runs the capture on `capture`, opened by open_capture, until `reports`
// holds `packet_count` frames or something ends it sooner; see capture.cpp
// for what an interrupt does. Writes out what it reported only as it goes:
// the caller writes out the rest.
capture_outcome run_capture(pcap_t* capture, report_state& reports, int packet_count);

// How the loop ends after a dispatch that handed over `handed` frames (or
// failed with that status), or `going_on` when it does not: a report could
// not be written, the capture failed (any negative status but a break that
// pcap_breakloop asked for), or the count is reached, `interrupted` or not.
capture_end capture_ending(const report_state& reports, int handed, int packet_count, bool interrupted);

// The frames the kernel dropped because the report fell behind, or
// nothing when libpcap could not read them (pcap_geterr says why).
std::optional<u_int> frames_dropped(pcap_t* capture);

}  // namespace wirepry
