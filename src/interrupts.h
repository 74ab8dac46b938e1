// The interrupts that end a capture (SIGINT, SIGTERM, SIGHUP), and the
// ending of the process by a signal.
//
// An interrupt notes when it came and breaks the capture's loop. From then
// on every frame is held against that moment before it is reported: the
// capture reports the frames the kernel captured before it, and no later
// one, and ends; main then ends the process by that signal. A second
// interrupt ends the process at once, by that signal, whatever it is
// waiting for (a reader that has stopped reading, say); only then may the
// output end inside a report.
#pragma once

#include <pcap/pcap.h>
#include <signal.h>

#include <cstdint>

namespace wirepry {

// Catches SIGINT, SIGTERM and SIGHUP, each unless it was ignored when the
// program started (under nohup, or for a background job), and unblocks
// them, should the program have been started with them blocked.
void catch_interrupts();

// The set of the interrupts, which the waits hold back and let in.
sigset_t interrupt_set();

// The capture that an interrupt breaks with pcap_breakloop, or null.
void break_on_interrupt(pcap_t* capture);

// The first interrupt that arrived, or 0.
int first_interrupt();

// Whether an interrupt has come and a frame the kernel captured at
// `captured_us` (microseconds since the epoch, libpcap's frame times) came
// after it.
bool captured_after_interrupt(std::int64_t captured_us);

// Ends the process by `signal`, as if it had not been caught, so that the
// caller sees the status it expects of an interrupted program.
[[noreturn]] void die_by(int signal);

}  // namespace wirepry
