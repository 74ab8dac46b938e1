// The live capture: its open, and the loop that hands every frame the
// kernel captures to the report until the count is reached, the capture
// fails, a report cannot be written, or an interrupt ends it.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

#include "report/packet_report.h"

namespace wirepry {

// Opens a promiscuous, non-blocking capture on `device` in libpcap's
// immediate mode, its ring sized for `packet_count` frames. Returns null
// with the reason in `errbuf`, worded as pcap_open_live words the same
// failure; opened, `errbuf` holds libpcap's warning, or is empty.
pcap_t* open_capture(const char* device, std::span<char, PCAP_ERRBUF_SIZE> errbuf, int packet_count);

// How the capture ended; `going_on` only from capture_ending, for a
// dispatch after which it has not.
enum class capture_end : std::uint8_t { going_on, complete, interrupted, capture_failed, write_failed, wait_failed };

// Catches SIGINT, SIGTERM and SIGHUP, each unless it was ignored when the
// program started (under nohup, or for a background job), and unblocks
// them, should the program have been started with them blocked.
void catch_interrupts();

// Runs the capture on `capture`, opened by open_capture, until `report`
// holds `packet_count` frames or something ends it sooner; see capture.cpp
// for what an interrupt does. Writes out what it reported only as it goes:
// the caller writes out the rest.
capture_end run_capture(pcap_t* capture, capture_report& report, int packet_count);

// How the loop ends after a dispatch that handed over `handed` frames (or
// failed with that status), or `going_on` when it does not: a report could
// not be written, the capture failed (any negative status but a break that
// pcap_breakloop asked for), or the count is reached, `interrupted` or not.
capture_end capture_ending(const capture_report& report, int handed, int packet_count, bool interrupted);

// Waits on the capture's socket (or, with `on_socket` false, on nothing)
// for at most `timeout` (null: no limit), or until an interrupt comes.
// Returns false, with failed_wait_error() set, when ppoll fails other than
// by an interrupt. The interrupts are held back from the look at whether
// one came until ppoll lets them in, so that none that comes between the
// two is slept through.
bool wait_for_capture(pcap_t* capture, bool on_socket, const timespec* timeout);

// The first interrupt that arrived, or 0.
int first_interrupt();

// The errno of the wait that failed, when the loop ended in wait_failed.
int failed_wait_error();

// Ends the process by `signal`, as if it had not been caught, so that the
// caller sees the status it expects of an interrupted program.
[[noreturn]] void die_by(int signal);

// The frames the kernel dropped because the report fell behind, or
// nothing when libpcap could not read them (pcap_geterr says why).
std::optional<u_int> frames_dropped(pcap_t* capture);

// Whether a frame the kernel dropped may have cost a report: only when the
// ring of the open capture holds fewer frames than its count. Where it
// holds them all, a frame is dropped only while the ring is full of frames
// that come before it, which are enough for the count.
bool drops_may_cost_reports();

}  // namespace wirepry
