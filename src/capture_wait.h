// The capture loop's waits. After every dispatch the loop waits on the
// capture's socket until the ring hands over more (wait_for_frames): on a
// quiet link the next frame's report then goes out as it comes, and under
// a flood the wake-ups are the ring's to bound. An interrupt, or the
// output's reader going, ends the wait at once. After an interrupt, the
// drain waits for the buffered ring's last block (wait_for_block).
#pragma once

#include <pcap/pcap.h>

#include <ctime>

namespace wirepry {

// What the waits watch besides the capture, and what they saw.
struct capture_waits {
  int output = -1;      // the report's output, watched for its reader going (-1: none)
  int output_gone = 0;  // once its reader has gone: what a write would fail with (EPIPE, EIO)
  int error = 0;        // the errno of a wait that failed
};

// Waits on the capture's socket for at most `timeout` (null: no limit), or
// until an interrupt comes or the output's reader goes. Returns false, with
// `waits.error` set, when ppoll fails other than by an interrupt. The
// interrupts are held back from the look at whether one came until ppoll
// lets them in, so that none that comes between the two is slept through.
bool wait_for_capture(pcap_t* capture, const timespec* timeout, capture_waits& waits);

// Waits for the next frame, or as long as libpcap asks to be called again
// within: while the interface is down, it looks soon whether it came back
// or went away.
bool wait_for_frames(pcap_t* capture, capture_waits& waits);

// After an interrupt: waits until the capture's socket has frames to hand
// over, for at most 100 ms, well past the buffered ring's timeout of a
// block (a millisecond, or the kernel's next tick). Returns whether it
// has.
bool wait_for_block(pcap_t* capture);

}  // namespace wirepry
