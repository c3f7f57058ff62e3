// A stand-in for libAFLDriver when the target is instrumented by afl-as: runs LLVMFuzzerTestOneInput once
// on the file named by the first argument (afl-fuzz's @@), or on stdin.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) return 1;
  std::vector<std::uint8_t> data;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) data.insert(data.end(), buf, buf + n);
  if (in != stdin) std::fclose(in);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}
