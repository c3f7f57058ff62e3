// The delete purge tests open a real memory.db, which loads vec0.so (sqlite-vec 0.1.9); that third-party
// module leaks a few small blocks per connection. As in the memory tests, its own leaks are suppressed by
// the name it is loaded under (the descriptor the store verified); leaks of our code are still reported.
// The full unwinder lets the suppression see the module at all.
extern "C" const char* __lsan_default_suppressions() { return "leak:/proc/self/fd/\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
