// Edge coverage for afl++ from GCC's own instrumentation: the fuzz targets are compiled with
// -fsanitize-coverage=trace-pc, which calls this hook at the start of every basic block, and linked with
// afl++'s runtime (afl-compiler-rt.o: fork server, shared coverage map, persistent loop) and its
// libFuzzer-style driver. afl++'s own GCC plugin does the same job but refuses to load when Debian's
// compiler revision differs from the one afl++ was built with; this hook has no such tie.
//
// A block is known by its offset in the executable (stable across runs, whatever the load address),
// folded to 16 bits; an edge is the classic afl pair (current block ^ previous block >> 1), with the
// previous block kept where afl++'s runtime keeps it, so its persistent loop resets it between inputs.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern __thread uint16_t __afl_prev_loc[];
extern const char __ehdr_start[];

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc(void) {
  const uint32_t x = (uint32_t)((uintptr_t)__builtin_return_address(0) - (uintptr_t)__ehdr_start);
  // Call sites are at least five bytes apart: the low bits tell blocks apart, the high ones are folded in.
  const uint16_t cur = (uint16_t)(x ^ (x >> 16));
  __afl_area_ptr[(uint16_t)(cur ^ __afl_prev_loc[0])]++;
  __afl_prev_loc[0] = (uint16_t)(cur >> 1);
}
