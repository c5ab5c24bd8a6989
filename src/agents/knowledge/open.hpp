// Opening a knowledge store: creating its folders, migrating the legacy memory file once,
// or rebuilding the index from the page files found anywhere under the directory (so a store
// can be seeded by dropping markdown files into it). `Knowledge::load` (store.hpp) runs these.
//
// The walk is the OS room's (`os::walk`), in the file system's listing order. Linked folders
// are followed, each real folder walked once (a link cycle ends); a link whose target lies
// outside the store directory is neither walked nor indexed; the first failure (a folder that
// cannot be opened or read, a page that cannot be read) fails the whole walk. Entry paths are the
// real components: nothing is re-derived from display text, and no entry holds "..".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/knowledge/store.hpp"

namespace tarnwick::knowledge {

inline constexpr std::string_view kLegacySlug = "legacy-notes";

// Reads memory.jsonl into the legacy page (when it holds any usable record), writes it and
// index.md, then moves the file to memory.jsonl.migrated. Answers the entries.
std::expected<std::vector<IndexEntry>, IoError> migrate_memory_jsonl(
    const std::filesystem::path& dir);

// The entries of every page file under `dir`, sorted by slug; writes index.md when there is
// at least one.
std::expected<std::vector<IndexEntry>, IoError> rebuild_index_from_pages(
    const std::filesystem::path& dir);

// Appends the page files under `folder` (relative to `base`) to `entries`, skipping slugs
// already present. `folder` must be `base` or lie below it.
std::expected<void, IoError> collect_pages(const std::filesystem::path& base,
                                           const std::filesystem::path& folder,
                                           std::vector<IndexEntry>& entries);

// The content of one legacy line when it reads as a record ({"content": text, "added_at":
// u64} or [text, u64], other keys ignored, no key twice, nothing after it); none otherwise.
std::optional<std::string> read_legacy_line(std::string_view line);

}  // namespace tarnwick::knowledge
