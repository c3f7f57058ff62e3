#include "events/offload.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "events/bus_message.h"
#include "testkit/temp_dir.h"

namespace offload_test {

using namespace corvane::events;
using corvane::testkit::read_file;
using corvane::testkit::write_file;
const std::string kMarker = "\xe2\x80\xa6 [preview-truncated]";

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Preview, Table) {
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short text", "hello", "hello"},
      {"2048 ASCII bytes", std::string(2048, 'a'), std::string(2048, 'a')},
      {"2049 ASCII bytes", std::string(2049, 'a'), std::string(2025, 'a') + kMarker},
      {"63 lines", lines(63), lines(63)},
      {"64 lines", lines(64), lines(64).substr(0, lines(64).size() - 1) + kMarker},
      {"65 lines", lines(65), lines(64).substr(0, lines(64).size() - 1) + kMarker},
      {"starts with 0xFF", "\xff" "abc", kMarker},
      {"five characters then 0xFF", "ab\xc3\xa9" "cd\xff" "zz", "ab\xc3\xa9" "cd" + kMarker},
      {"ends in a cut character", "abc\xe2\x82", "abc" + kMarker},
      {"3-byte character at 2024..2026", std::string(2024, 'a') + euro + std::string(100, 'b'),
       std::string(2024, 'a') + kMarker},
      {"3-byte character ending at 2025", std::string(2022, 'a') + euro + std::string(100, 'b'),
       std::string(2022, 'a') + euro + kMarker},
      {"2048 bytes ending in a multi-byte character", std::string(2045, 'a') + euro, std::string(2045, 'a') + euro},
      {"64th line feed past the keep limit", std::string(3000, 'x') + lines(70), std::string(2025, 'x') + kMarker},
      {"64th line feed before 2025", lines(70), lines(64).substr(0, lines(64).size() - 1) + kMarker},
  };
  for (const auto& c : cases) {
    std::string got = offload::preview(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), offload::PREVIEW_MAX_BYTES) << c.name;
  }
}

TEST(Preview, TheHeadDecidesForLongContent) {
  // store_file keeps only the first PREVIEW_HEAD_BYTES bytes; its preview must be the whole content's.
  const std::string euro = "\xe2\x82\xac";
  std::vector<std::string> contents;
  for (int cut = 2046; cut <= 2053; ++cut) {
    contents.push_back(std::string(cut, 'a') + euro + std::string(5000, 'b'));
    contents.push_back(std::string(cut, 'a') + "\xff" + std::string(5000, 'b'));
    contents.push_back(lines(63) + std::string(cut, 'c') + "\n" + std::string(10, 'd'));
  }
  for (const auto& c : contents) EXPECT_EQ(offload::preview(c), offload::preview(c.substr(0, offload::PREVIEW_HEAD_BYTES)));
}

class Store : public ::testing::Test {
 protected:
  std::filesystem::path blob_path(const OffloadRef& ref) { return offload::store_dir(scope_) / (ref.offload_ref + ".bin"); }
  std::size_t staging_files() {
    auto dir = offload::staging_dir(scope_);
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  std::size_t blobs() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(offload::store_dir(scope_)))
      if (e.path().extension() == ".bin") ++n;
    return n;
  }
  OffloadRef store(std::string_view bytes) {
    auto r = offload::store_bytes(scope_, bytes);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(OffloadRef{});
  }

  corvane::testkit::TempDir dir_;
  std::filesystem::path scope_ = dir_ / "task-x";
};

TEST_F(Store, StoresLoadsAndNamesByDigest) {
  const std::string content = "tool output\n" + std::string(5000, 'z');
  auto ref = store(content);
  EXPECT_EQ(ref.offload_ref, "blake3-" + corvane::hash::to_hex(corvane::hash::blake3(content)));
  EXPECT_EQ(ref.size_bytes, content.size());
  EXPECT_EQ(ref.preview, offload::preview(content));
  EXPECT_EQ(read_file(blob_path(ref)), content);
  EXPECT_EQ(offload::load(scope_, ref.offload_ref).value(), content);
  EXPECT_EQ(staging_files(), 0u);

  auto empty = store("");
  EXPECT_EQ(empty.size_bytes, 0u);
  EXPECT_EQ(empty.preview, "");
  EXPECT_EQ(offload::load(scope_, empty.offload_ref).value(), "");
}

TEST_F(Store, StoringTheSameContentAgainLeavesTheFileUntouched) {
  auto first = store("same bytes");
  struct stat before {};
  ASSERT_EQ(::stat(blob_path(first).c_str(), &before), 0);
  // Make any rewrite visible: an old modification time would be replaced by a fresh one.
  timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob_path(first).c_str(), old, 0), 0);
  auto second = store("same bytes");
  EXPECT_EQ(first, second);
  struct stat after {};
  ASSERT_EQ(::stat(blob_path(first).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000);
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Store, CeilingIsEnforcedOnBothSides) {
  auto at = offload::store_bytes(scope_, std::string(16, 'a'), 16);
  EXPECT_TRUE(at.has_value());
  corvane::testkit::TempDir other;
  auto over = offload::store_bytes(other.path(), std::string(17, 'a'), 16);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, offload::IoError::Kind::InvalidInput);
  EXPECT_EQ(over.error().message(),
            "refusing to offload a 17-byte blob: past the 16-byte ceiling the store's own reader enforces");
  EXPECT_FALSE(std::filesystem::exists(offload::store_dir(other.path()))) << "nothing touched";

  // At the real ceiling, through a spill whose declared length alone is refused.
  auto spill = offload::store_file(scope_, dir_ / "spill.tmp", offload::OFFLOAD_MAX_BYTES + 1);
  ASSERT_FALSE(spill.has_value());
  EXPECT_EQ(spill.error().kind, offload::IoError::Kind::InvalidInput);
  EXPECT_EQ(spill.error().message(),
            "refusing to offload a 536870913-byte spill: past the 536870912-byte ceiling the store's own reader enforces");

  // A blob above the reader's ceiling is refused before it is read.
  auto big = store(std::string(20, 'b'));
  auto load = offload::load(scope_, big.offload_ref, 16);
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().kind, offload::IoError::Kind::InvalidData);
  EXPECT_EQ(load.error().message(),
            "offload blob declared size 20 exceeds the 16 byte store ceiling; refusing to load (corruption or "
            "out-of-band replacement suspected)");
}

TEST_F(Store, DamagedBlobIsRefusedAndRepairedByStoringAgain) {
  const std::string content(200'000, 'q');
  auto ref = store(content);
  const std::string hex = ref.offload_ref.substr(7);

  struct Damage {
    const char* name;
    std::string on_disk;
  };
  std::string flipped = content;
  flipped[150'000] = 'r';
  const std::vector<Damage> damages = {{"one byte changed", flipped}, {"truncated", content.substr(0, 1000)},
                                       {"grown", content + "x"}};
  for (const auto& d : damages) {
    write_file(blob_path(ref), d.on_disk);
    auto actual = corvane::hash::to_hex(corvane::hash::blake3(d.on_disk));
    const std::string want = "BLAKE3 digest mismatch for " + ref.offload_ref + ": claimed " + hex + " != actual " +
                             actual + " (blob corrupted or replaced out-of-band)";
    auto load = offload::load(scope_, ref.offload_ref);
    ASSERT_FALSE(load.has_value()) << d.name;
    EXPECT_EQ(load.error().kind, offload::IoError::Kind::InvalidData) << d.name;
    EXPECT_EQ(load.error().message(), want) << d.name;
    EXPECT_EQ(offload::load_range(scope_, ref.offload_ref, 0, 10).error().message(), want) << d.name;
    EXPECT_FALSE(offload::load_preview(scope_, ref.offload_ref).has_value()) << d.name;
    EXPECT_EQ(read_file(blob_path(ref)), d.on_disk) << d.name << ": the bad blob stays until stored again";

    EXPECT_EQ(store(content), ref) << d.name;
    EXPECT_EQ(offload::load(scope_, ref.offload_ref).value(), content) << d.name;
  }
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Store, ReferencesAreCheckedBeforeAnyPathIsBuilt) {
  const std::string hex(64, 'a');
  const std::string escape = "../../../../../../etc/passwd";
  struct Case {
    std::string ref;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "OffloadRef.offload_ref missing 'blake3-' prefix"},
      {"blake3", "OffloadRef.offload_ref missing 'blake3-' prefix"},
      {"sha256-" + hex, "OffloadRef.offload_ref missing 'blake3-' prefix"},
      {"blake3-abc", "OffloadRef hex suffix must be exactly 64 chars (got 3)"},
      {"blake3-" + hex + "0", "OffloadRef hex suffix must be exactly 64 chars (got 65)"},
      {"blake3-" + std::string(64, 'A'), "OffloadRef hex suffix must contain only lowercase ASCII hex (0-9, a-f)"},
      {"blake3-" + escape + std::string(64 - escape.size(), 'a'),
       "OffloadRef hex suffix must contain only lowercase ASCII hex (0-9, a-f)"},
  };
  for (const auto& c : cases) {
    auto r = offload::load(scope_, c.ref);
    ASSERT_FALSE(r.has_value()) << c.ref;
    EXPECT_EQ(r.error().kind, offload::IoError::Kind::InvalidData) << c.ref;
    EXPECT_EQ(r.error().message(), c.want) << c.ref;
    EXPECT_EQ(offload::load_range(scope_, c.ref, 0, 1).error().message(), c.want) << c.ref;
  }
  auto absent = offload::load(scope_, "blake3-" + hex);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, offload::IoError::Kind::Os);
  EXPECT_EQ(absent.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(Store, RangesAndPreviewsStreamAVerifiedBlob) {
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
  auto ref = store(content);
  struct Case {
    std::uint64_t offset, length;
  };
  const std::vector<Case> cases = {{0, 10}, {65'530, 20}, {65'536, 65'536}, {1000, 200'000}, {299'990, 1000},
                                   {content.size(), 5}, {content.size() + 10, 5}, {5, 0}, {0, ~0ull}};
  for (const auto& c : cases) {
    auto r = offload::load_range(scope_, ref.offload_ref, c.offset, c.length);
    ASSERT_TRUE(r.has_value()) << c.offset;
    std::string want = c.offset >= content.size() ? "" : content.substr(c.offset, c.length);
    EXPECT_EQ(*r, want) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(offload::load_preview(scope_, ref.offload_ref).value(), offload::preview(content));
}

TEST_F(Store, SpillFilesMoveIntoTheStore) {
  const std::string content = lines(500);
  auto make_spill = [&](std::string_view bytes) {
    auto f = offload::create_staging_file(offload::staging_dir(scope_));
    EXPECT_TRUE(f.has_value());
    EXPECT_EQ(::write(f->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return f->path();
  };

  auto short_one = make_spill(content);
  auto wrong = offload::store_file(scope_, short_one, content.size() - 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, offload::IoError::Kind::InvalidData);
  EXPECT_EQ(wrong.error().message(), "spill file " + short_one.string() + " holds " + std::to_string(content.size()) +
                                         " bytes but the capture reported " + std::to_string(content.size() - 1) +
                                         " \xe2\x80\x94 refusing to finalize");
  EXPECT_TRUE(std::filesystem::exists(short_one));

  auto moved = offload::store_file(scope_, short_one, content.size());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(std::filesystem::exists(short_one));
  EXPECT_EQ(*moved, offload::store_bytes(scope_, content).value()) << "the same reference as from memory";
  EXPECT_EQ(offload::load(scope_, moved->offload_ref).value(), content);

  // Already stored: the spill is deleted and the blob left as it was.
  auto again = make_spill(content);
  EXPECT_EQ(offload::store_file(scope_, again, content.size()).value(), *moved);
  EXPECT_FALSE(std::filesystem::exists(again));
  EXPECT_EQ(staging_files(), 0u);
  EXPECT_EQ(blobs(), 1u);

  auto missing = offload::store_file(scope_, scope_ / "nope.tmp", 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(Store, ArtifactsResolveOnlyThroughTheStore) {
  auto ref = store("artifact body");
  EXPECT_EQ(offload::resolve_artifact(ArtifactRef{ArtifactRef::Offload{ref}}, scope_).value(), "artifact body");
  auto path = offload::resolve_artifact(ArtifactRef{ArtifactRef::Path{"docs/a.md"}}, scope_);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().kind, offload::IoError::Kind::InvalidInput);
  EXPECT_EQ(path.error().message(),
            "ArtifactRef::Path(docs/a.md) is not resolvable through the offload store; path artifacts resolve at the "
            "workspace layer that owns confinement");
  auto forged = ref;
  forged.offload_ref = "blake3-../../events.db";
  EXPECT_EQ(offload::resolve_artifact(ArtifactRef{ArtifactRef::Offload{forged}}, scope_).error().kind,
            offload::IoError::Kind::InvalidData);
}

TEST_F(Store, PurgeRemovesTheWholeStore) {
  auto a = store("a");
  auto b = store(std::string(1000, 'b'));
  auto c = store(std::string(70'000, 'c'));
  ASSERT_TRUE(offload::create_staging_file(offload::staging_dir(scope_)).has_value());
  write_file(offload::store_dir(scope_) / "notes.txt", "stray");
  auto stats = offload::purge_offload(scope_);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (offload::PurgeStats{3, 1 + 1000 + 70'000}));
  EXPECT_FALSE(std::filesystem::exists(offload::store_dir(scope_)));
  EXPECT_EQ(offload::purge_offload(dir_ / "task-none").value(), (offload::PurgeStats{0, 0}));
}

TEST_F(Store, ConcurrentStoresOfTheSameContentMakeOneBlob) {
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const auto want = offload::store_bytes(dir_ / "reference", content).value();

  // Two processes first (forked before this test starts any thread of its own), then eight threads.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // released when the parent closes its end
      auto r = offload::store_bytes(scope_, content);
      ::_exit(r && *r == want ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(blobs(), 1u);
  EXPECT_EQ(staging_files(), 0u);

  std::filesystem::remove_all(offload::store_dir(scope_));
  std::latch start(8);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = offload::store_bytes(scope_, content);
      if (r && *r == want) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(blobs(), 1u);
  EXPECT_EQ(staging_files(), 0u);
  EXPECT_EQ(offload::load(scope_, want.offload_ref).value(), content);
}

}  // namespace offload_test
