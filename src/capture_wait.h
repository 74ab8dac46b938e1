// The capture loop's waits, and their clock.
//
// Batching. A wake-up costs more CPU than the reports of many small frames,
// so under a flood the loop lets frames gather in the ring and takes them
// a batch at a time; on a quiet link it must not wait at all. After a
// dispatch that handed over fewer than BATCH_FRAMES frames (the ring is
// empty), the loop writes out what it reported and sleeps before it looks
// again (batch_wait):
//  - QUIET_WAIT when fewer than BUSY_FRAMES frames came since the last
//    sleep began, so that a lone frame's report is out at once and the
//    next frame waits at most that long;
//  - on a busy link, as long as a quarter of the ring takes to fill at the
//    rate just seen, within BUSY_WAIT_LONGEST, so that the loop wakes
//    about as seldom as it would on libpcap's buffered ring, while a burst
//    at several times the rate (a flood comes in bursts, as its senders and
//    the kernel's receive work get and lose their CPUs), or a wake-up
//    late by as long again, still finds room.
// After a dispatch that handed over nothing, it waits on the capture's
// socket for the next frame (wait_for_frames). An interrupt, or the
// output's reader going, ends any wait at once. What these bounds and the
// ring's size cost and keep, beside libpcap's buffered ring, is measured
// in bench/RESULTS.md.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <ctime>

namespace wirepry {

inline constexpr int BATCH_FRAMES = 256;

// What the waits watch besides the capture, and what they saw.
struct capture_waits {
  int output = -1;      // the report's output, watched for its reader going (-1: none)
  int output_gone = 0;  // once its reader has gone: what a write would fail with (EPIPE, EIO)
  int error = 0;        // the errno of a wait that failed
};

// Waits on the capture's socket (or, with `on_socket` false, on nothing)
// for at most `timeout` (null: no limit), or until an interrupt comes or
// the output's reader goes. Returns false, with `waits.error` set, when
// ppoll fails other than by an interrupt. The interrupts are held back
// from the look at whether one came until ppoll lets them in, so that none
// that comes between the two is slept through.
bool wait_for_capture(pcap_t* capture, bool on_socket, const timespec* timeout, capture_waits& waits);

// Waits for the next frame, or as long as libpcap asks to be called again
// within: while the interface is down, it looks soon whether it came back
// or went away.
bool wait_for_frames(pcap_t* capture, capture_waits& waits);

// The monotonic clock in nanoseconds. Should it fail (it does not on
// Linux), 0: the next sleep is then the quiet one or the longest, either
// of them safe.
std::int64_t monotonic_ns();

// How long to sleep after `frames` were handed over in the `elapsed_ns`
// since the last sleep began, from a ring of about `ring_frames` frames.
timespec batch_wait(std::int64_t frames, std::int64_t elapsed_ns, int ring_frames);

}  // namespace wirepry
