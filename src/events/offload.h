#pragma once
// A scope's offload store: results too large for an event row, kept as content-addressed blobs beside the
// scope's events.db (scope folder / "offload" / "blake3-<64 lowercase hex>.bin"). The log records only an
// OffloadRef naming the blob, its size and a short preview.
//
// A blob appears only by the rename of a fully written and flushed file, so none is ever seen half
// written; storing the same bytes again finds it and writes nothing. Every read checks the BLAKE3 digest
// of what it read against the name. There are no locks: concurrent stores, in one process or several,
// each fill their own staging file and rename it onto the same name, which holds the same bytes.
//
// A reference read from a log is untrusted text: it reaches the file system only through the loaders
// below, which check its form before building any path from it.
//
// All operations are synchronous (call them on the blocking pool from async code). Failures are the
// store's IoError (offload_staging.h): InvalidInput, InvalidData and Other for its own refusals, Os for
// the operating system's errors passed through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "events/carried_records.h"
#include "events/offload_staging.h"

namespace corvane::events {
struct ArtifactRef;
}

namespace corvane::events::offload {

// The store ceiling: no larger blob is written and no larger file is read back.
inline constexpr std::uint64_t OFFLOAD_MAX_BYTES = 536870912;

inline constexpr std::size_t PREVIEW_MAX_LINES = 64;
inline constexpr std::size_t PREVIEW_MAX_BYTES = 2048;
inline constexpr std::size_t PREVIEW_KEEP_BYTES = 2025;  // PREVIEW_MAX_BYTES minus the marker
// Leading bytes of a content that decide its preview.
inline constexpr std::size_t PREVIEW_HEAD_BYTES = 2052;
inline constexpr std::string_view PREVIEW_MARKER = "\u2026 [preview-truncated]";
// The buffer of every streamed read.
inline constexpr std::size_t STREAM_BUFFER_BYTES = 65536;

// scope folder / "offload"; creates nothing.
std::filesystem::path store_dir(const std::filesystem::path& scope_dir);

// At most 2048 bytes of UTF-8: the content itself when it is valid UTF-8 of at most 2048 bytes and 63
// lines, else its first 64 lines or 2025 bytes (never splitting a character) followed by the marker.
// Looks at no more than the first PREVIEW_HEAD_BYTES bytes.
std::string preview(std::string_view bytes);

// Stores `bytes` and returns its reference. A blob already present is checked (size and digest) and
// left untouched when intact; a damaged one is replaced, so storing the content again repairs it.
// `max_bytes` is the ceiling (tests lower it); above it: InvalidInput, nothing touched.
std::expected<OffloadRef, IoError> store_bytes(const std::filesystem::path& scope_dir, std::string_view bytes,
                                               std::uint64_t max_bytes = OFFLOAD_MAX_BYTES);

// Moves a finished spill file (made in the staging folder, so the rename stays on one volume) into the
// store, streaming it once through a 64 KiB buffer. Its length must equal `declared_len` (else
// InvalidData, the file stays). On success the file has become the blob or, when an intact blob was
// already there, has been deleted.
std::expected<OffloadRef, IoError> store_file(const std::filesystem::path& scope_dir,
                                              const std::filesystem::path& spill_path, std::uint64_t declared_len,
                                              std::uint64_t max_bytes = OFFLOAD_MAX_BYTES);

// The whole blob named by `offload_ref`, after its digest has been checked. Holds the whole content.
std::expected<std::string, IoError> load(const std::filesystem::path& scope_dir, std::string_view offload_ref,
                                         std::uint64_t max_bytes = OFFLOAD_MAX_BYTES);

// Bytes [offset, offset + length) of the blob (cut at its end), returned only after the digest of the
// whole blob has been checked. Streams: holds the range and one 64 KiB buffer, whatever the blob's size.
std::expected<std::string, IoError> load_range(const std::filesystem::path& scope_dir, std::string_view offload_ref,
                                               std::uint64_t offset, std::uint64_t length,
                                               std::uint64_t max_bytes = OFFLOAD_MAX_BYTES);

// The preview of a verified blob, streamed as load_range does.
std::expected<std::string, IoError> load_preview(const std::filesystem::path& scope_dir, std::string_view offload_ref,
                                                 std::uint64_t max_bytes = OFFLOAD_MAX_BYTES);

// The content an artifact reference names: an Offload reference is loaded (and checked) from the
// store; a Path reference is refused with InvalidInput (paths resolve where confinement is enforced).
std::expected<std::string, IoError> resolve_artifact(const ArtifactRef& artifact, const std::filesystem::path& scope_dir);

struct PurgeStats {
  std::uint64_t files = 0;  // blobs ("*.bin") removed
  std::uint64_t bytes = 0;  // their total size, saturating
  friend bool operator==(const PurgeStats&, const PurgeStats&) = default;
};

// Deletes the scope's whole store (blobs, staging folder, strays) and the store folder. A missing store is
// {0, 0}; entries that cannot be removed are skipped (DEBUG record); only a failure to list is an error.
std::expected<PurgeStats, IoError> purge_offload(const std::filesystem::path& scope_dir);

}  // namespace corvane::events::offload
