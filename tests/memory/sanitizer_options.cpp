// vec0.so (sqlite-vec 0.1.9) leaks a few small blocks each time a connection attaches a vec0 table with
// metadata columns. It is third-party code we cannot change, so its own leaks are suppressed here. The
// store loads it through the descriptor it verified, so that is the module's name in a stack: nothing
// else in this program is loaded that way. The full unwinder is needed for the suppression to see the
// module at all (the fast one stops inside libsqlite3, which has no frame pointers). Leaks of our own
// code are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:/proc/self/fd/\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
