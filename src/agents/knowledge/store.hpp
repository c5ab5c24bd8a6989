// Knowledge: one knowledge directory in use, its page operations (`Pages`) and the index.
//
// The in-memory index (one `IndexEntry` per page) is the authority once the store is open
// (knowledge/open.cpp builds it). Two texts are made from it: `index.md` beside the pages,
// rewritten after every change, and the prompt index an agent puts into its system prompt,
// cut to `index_char_limit` bytes with a note that says how many pages were left out.
//
// Locks: `write_` is held for the whole of each save, remove and clear (after the input
// checks), so they run one at a time; `index_` guards the entry list and is held only to copy
// or install it, never across a file write (`get_index` keeps it while resolving the store's
// absolute path). Order: `write_` before `index_`. Nothing calls out under either.
//
// Stored texts are cleaned before they reach a file, so that a page reads back as it was
// stored: a description, kind or tag holding line breaks would split the one-line index entry
// and could rewrite the page's header, so every run of CR and LF in them becomes one space;
// they are stored trimmed, empty tags are dropped, and a tag the tags line cannot hold (one
// with a comma, or beginning with "[" or ending with "]") refuses the save (`clean_tags`).
//
// Deleting and reading stay inside the store: a page file is addressed by its real relative
// path (no "..", never re-derived from display text), a linked page is removed as the link,
// and a file whose real location lies outside the store directory is never read or deleted.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/knowledge/page.hpp"
#include "runtime/guarded.hpp"

namespace tarnwick::knowledge {

inline constexpr std::size_t kDefaultIndexCharLimit = 12000;

// One page in the index.
struct IndexEntry {
  std::string slug;         // normalized
  std::string description;  // one line
  // The page file relative to the store directory as text: components joined by "/", the
  // ".md" ending kept, ill-formed UTF-8 replaced. Shown in `index.md`.
  std::string path;
  // The same file as a real relative path (exact bytes), used to read and delete it.
  std::filesystem::path file;

  bool operator==(const IndexEntry&) const = default;
};

// An entry of a page saved by the store: pages/<slug>.md.
IndexEntry saved_entry(std::string slug, std::string description);

// The full prompt index: "- **{slug}**: {description}" per entry, joined by "\n".
std::string render_index(const std::vector<IndexEntry>& entries);
// The content of index.md: "* [{slug}]({path}) - {description}" per entry, each ending with
// "\n"; empty for no entries.
std::string render_index_file(const std::vector<IndexEntry>& entries);
// The built-in truncation note (agent overrides never apply).
std::string index_directive(std::size_t remaining, std::string_view path);
// The prompt index cut to `limit` bytes with the note naming `index_path`.
std::string cut_index(const std::vector<IndexEntry>& entries, std::size_t limit,
                      std::string_view index_path);

// A description, kind or tag with every run of CR and LF replaced by one space.
std::string one_line(std::string_view text);

// Tags as the tags line holds them: each cleaned (`one_line`, trimmed), empty ones dropped.
// A tag holding "," or beginning with "[" or ending with "]" would read back as other tags:
// Invalid, with a message naming it.
std::expected<std::vector<std::string>, KnowledgeError> clean_tags(
    const std::vector<std::string>& tags);

struct IndexUsage {
  std::size_t used = 0;   // bytes of the full prompt index
  std::size_t limit = 0;  // index_char_limit
  std::size_t count = 0;  // entries
};

class Pages;

class Knowledge : public std::enable_shared_from_this<Knowledge> {
 public:
  // Opens `dir` (creating it, migrating the legacy memory file or rebuilding the index from
  // the page files): knowledge/open.cpp. The error is the failing step's, unchanged.
  static std::expected<std::shared_ptr<Knowledge>, IoError> load(const std::filesystem::path& dir);

  // A store over `dir` holding `entries` as its index, as opened.
  static std::shared_ptr<Knowledge> with_entries(std::filesystem::path dir,
                                                 std::vector<IndexEntry> entries);

  Knowledge(const Knowledge&) = delete;
  Knowledge& operator=(const Knowledge&) = delete;

  const std::filesystem::path& directory() const { return dir_; }

  // The prompt index cut to the limit.
  std::string get_index() const;
  // The prompt index uncut.
  std::string full_index() const;
  // Used bytes, limit and count, taken together.
  IndexUsage index_usage() const;
  std::size_t get_index_char_limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_index_char_limit(std::size_t count) { limit_.store(count, std::memory_order_relaxed); }

  // A copy of the index in index order.
  std::vector<IndexEntry> entries() const { return index_.copy(); }

  // Removes every ".md" file directly in pages/, then index.md, and empties the index.
  std::expected<void, KnowledgeError> clear();

  // The page operations of this store.
  Pages pages();

 private:
  friend class Pages;
  Knowledge(std::filesystem::path dir, std::vector<IndexEntry> entries);

  std::filesystem::path dir_;
  std::mutex write_;  // before index_
  runtime::Guarded<std::vector<IndexEntry>> index_;
  std::atomic<std::size_t> limit_{kDefaultIndexCharLimit};
};

// The pages of one store; holds its shared handle and nothing else.
class Pages {
 public:
  explicit Pages(std::shared_ptr<Knowledge> store) : store_(std::move(store)) {}

  // Creates or replaces one page and its index entry (replaced in place, or appended).
  // Checked first, in this order: slug, description (trimmed), content (trimmed, stored as
  // given); the kind is trimmed, empty giving "Knowledge".
  std::expected<void, KnowledgeError> save(const Page& page) const;
  // Deletes one indexed page's file (a file already gone is fine) and its entry.
  std::expected<void, KnowledgeError> remove(std::string_view slug) const;
  // Reads one page: the indexed file, or pages/<slug>.md when the slug is not indexed.
  std::expected<Page, KnowledgeError> get_page(std::string_view slug) const;
  // Every indexed page in index order; the first failure and no list.
  std::expected<std::vector<Page>, KnowledgeError> get_all() const;

  const std::shared_ptr<Knowledge>& store() const { return store_; }

 private:
  std::shared_ptr<Knowledge> store_;
};

}  // namespace tarnwick::knowledge

namespace tarnwick {
using knowledge::IndexEntry;
using knowledge::Knowledge;
using knowledge::Pages;
}  // namespace tarnwick
