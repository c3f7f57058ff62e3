// Grep, Glob and the walk beside the command-line searchers, single-threaded, on one generated tree of
// 100,000 files (1,000 directories, a .gitignore in each top directory), in one run:
//   grep files_with_matches / content -C2 / count   beside  rg -j1 -l / -C2 -n / -c
//   glob **/*.h                                      beside  fdfind -j1 -g, and find -name
//   the walk alone                                   beside  rg --files -j1
// Each figure is the best of 3 wall-clock runs; the anchors run as child processes (their start-up
// included). Throughput goal: Grep >= 0.8x rg; Glob <= 2x fdfind's time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tools/glob_tool.h"
#include "tools/grep.h"
#include "tools/walk.h"

namespace fs = std::filesystem;
using namespace corvane::tools;

namespace {

double best_ms(const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < 3; ++i) {
    const auto t = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

double command_ms(const std::string& cmd) {
  return best_ms([&] {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == -1) std::perror("system");
  });
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void make_tree(const fs::path& root) {
  const std::string body =
      "#include <vector>\nint main() {\n  // a line of ordinary source text\n  return 0;\n}\n"
      "static const char* kNeedle = \"needle\";\n";
  for (int top = 0; top < 50; ++top) {
    const fs::path t = root / ("top" + std::to_string(top));
    fs::create_directories(t);
    std::ofstream(t / ".gitignore") << "*.tmp\nbuild/\n!keep.tmp\n";
    for (int sub = 0; sub < 20; ++sub) {
      const fs::path d = t / ("d" + std::to_string(sub));
      fs::create_directories(d);
      for (int f = 0; f < 100; ++f) {
        const char* ext = f % 4 == 0 ? ".h" : f % 4 == 1 ? ".cpp" : f % 4 == 2 ? ".txt" : ".tmp";
        std::ofstream out(d / ("f" + std::to_string(f) + ext));
        out << (f % 10 == 0 ? body : body.substr(0, body.size() - 40));
      }
    }
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/brisklode-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  make_tree(root);
  const std::string r = root.string();
  const bool rg = have("rg"), fd = have("fdfind");

  auto grep_ms = [&](grep::OutputMode mode, std::uint64_t context) {
    grep::GrepJob job;
    job.pattern = "needle";
    job.root = root;
    job.path_text = ".";
    job.display_base = root;
    job.mode = mode;
    job.before = job.after = context;
    job.head_limit = grep::kNoEntryCap;
    job.global_excludes = std::optional<fs::path>{};
    return best_ms([&] { (void)grep::search(job); });
  };
  std::printf("search bench on %s (100,000 files; the machine is shared, figures are noisy)\n", r.c_str());
  const double fwm = grep_ms(grep::OutputMode::FilesWithMatches, 0);
  const double ctx = grep_ms(grep::OutputMode::Content, 2);
  const double cnt = grep_ms(grep::OutputMode::Count, 0);
  if (rg) {
    std::printf("grep files_with_matches %9.1f ms   rg -j1 -l      %9.1f ms\n", fwm,
                command_ms("rg -j1 -l needle " + r));
    std::printf("grep content -C2        %9.1f ms   rg -j1 -n -C2  %9.1f ms\n", ctx,
                command_ms("rg -j1 -n -C2 needle " + r));
    std::printf("grep count              %9.1f ms   rg -j1 -c      %9.1f ms\n", cnt,
                command_ms("rg -j1 -c needle " + r));
  } else {
    std::printf("grep fwm %.1f ms, content -C2 %.1f ms, count %.1f ms (rg missing: run scripts/install-deps)\n", fwm,
                ctx, cnt);
  }
  glob::GlobJob gjob;
  gjob.pattern = "**/*.h";
  gjob.root = root;
  gjob.path_text = ".";
  gjob.working_directory = root;
  gjob.global_excludes = std::optional<fs::path>{};
  const double glob_ms = best_ms([&] { (void)glob::walk(gjob); });
  std::printf("glob **/*.h             %9.1f ms   fdfind -j1 -g  %9.1f ms   find -name %9.1f ms\n", glob_ms,
              fd ? command_ms("fdfind -j1 -g '*.h' . " + r) : -1.0, command_ms("find " + r + " -name '*.h'"));
  walk::Options opts;
  const double walk_ms = best_ms([&] {
    std::size_t n = 0;
    walk::run(root, opts, [&](const walk::Entry&) {
      ++n;
      return true;
    });
  });
  std::printf("walk alone              %9.1f ms   rg --files -j1 %9.1f ms\n", walk_ms,
              rg ? command_ms("rg --files -j1 " + r) : -1.0);
  fs::remove_all(root);
  return 0;
}
