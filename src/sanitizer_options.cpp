// Compiled only into the sanitizer build. The leak check at exit stops the
// process's threads with a tracer of its own, which the system call filter
// refuses; the report path allocates nothing, and the valgrind test checks
// for leaks. The name is the runtime's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
