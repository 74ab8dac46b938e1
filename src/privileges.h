// Giving up privilege once the capture is open: a frame that exploited a
// fault in the report code would find no privilege to use and no system
// call to make beyond those the capture loop makes.
#pragma once

#include <sys/types.h>

namespace wirepry {

// Started as root, the capture goes on as this user and group (Debian's
// nobody and nogroup). Numbers, so that no user database is read.
inline constexpr uid_t CAPTURE_UID = 65534;
inline constexpr gid_t CAPTURE_GID = 65534;

// Leaves root (supplementary groups, then group, then user) when running as
// root and the place allows it, clears its capabilities (all but the
// bounding set, which no exec can draw on once no_new_privs is set), sets
// no_new_privs and, with `syscall_filter`, installs the system call
// allowlist for the capture on `capture_socket`. Where root cannot be left
// (a container that grants CAP_NET_RAW alone, a user's own namespace), the
// process keeps uid 0 without any capability, and `kept_root` is given the
// reason. That uid 0 still owns root's files and processes; the allowlist
// has no open, socket, exec or signal to another process, so it can reach
// none of them. Returns null, or why it could not;
// on failure the caller must not read a frame.
// A real group id 0 that it cannot give up (sudo -g root, without
// CAP_SETGID) is kept likewise, and `kept_group` is given the reason.
const char* drop_privileges(int capture_socket, bool syscall_filter = true, const char** kept_root = nullptr,
                            const char** kept_group = nullptr);

// Raises every capability of the permitted set into the effective one. A
// binary given its capabilities as permitted only (setcap cap_net_raw=p,
// the form for a program that raises them itself), or root without root's
// powers (SECBIT_NOROOT) running one, uses them as if they were effective
// too: to open the capture, and to leave root before all are cleared.
void raise_permitted_capabilities();

// Only the last step: the allowlist. Returns 0 or the error number.
int install_syscall_filter(int capture_socket);

}  // namespace wirepry
