#pragma once
// Durable replacement of a whole file, for JSON documents and other small state files.
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace corvane::fs_util {

struct AtomicWriteOptions {
  // Secrets files: the new file is created with mode 0600 (owner read/write only) before any byte of it
  // is written, so the content is never readable by others, not even for a moment.
  bool secret = false;
};

// Writes `bytes` into a sibling temporary file, flushes it to disk, renames it over `target` and flushes
// the folder, so that after a crash `target` holds either the old or the new content, never a mix.
// The temporary file is named "<target stem>.json.tmp.<pid>.<n>.<random>" ("settings.json" gives
// "settings.json.tmp.4711.3.9f02c4d1ab7e") with a process-wide counter n, so concurrent writers never
// share one, and 12 hex digits from the kernel's random source, so a file planted at a name that can be
// guessed cannot block saves; a name that exists already is skipped for a fresh one. On failure the temporary file is removed and `target` is left as it was (unless only the final flush of
// the folder failed; the error then says so). The caller supplies the bytes, e.g. two-space indented JSON.
std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                          AtomicWriteOptions options = {});

// A temporary path of the form a write to `target` uses; each call takes a new counter value and a new
// random part.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

}  // namespace corvane::fs_util
