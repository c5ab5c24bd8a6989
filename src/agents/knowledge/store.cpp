/*
 * Holds a store's index in memory and keeps it in step with the page files and index.md. Saving
 * and removing work on a copy of the entries under one write lock, change the files first and put
 * the copy in place only when everything has been written, so a failed write leaves the index in
 * memory as it was. Reading takes just the slug or path from the index and then goes to the file.
 * Paths are resolved before pages are written, read or deleted, so that links leading out of the
 * directory are not used as part of the store. The index text for prompts is cut to a limit, with
 * a note on how many pages are left out.
 */
#include "agents/knowledge/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "agents/knowledge/files.hpp"
#include "os/directory.hpp"
#include "prompts/directives.hpp"
#include "text/text.hpp"

namespace tarnwick::knowledge {

// ---- texts ----

IndexEntry saved_entry(std::string slug, std::string description) {
  // The path is built before slug is moved into the entry. Display path and file path are the same
  // here: slug a-b gives pages/a-b.md for both.
  std::string path = fmt::format("pages/{}.md", slug);
  std::filesystem::path file = path;
  return IndexEntry{std::move(slug), std::move(description), std::move(path), std::move(file)};
}

namespace {

// Bytes of "- **{slug}**: {description}".
std::size_t prompt_line_size(const IndexEntry& e) {
  // The 8 is the four bytes before the slug and the four after it: slug a with description bc
  // makes 11 bytes. It must follow every change to append_prompt_line.
  return 8 + e.slug.size() + e.description.size();
}

void append_prompt_line(std::string& out, const IndexEntry& e) {
  out.append("- **").append(e.slug).append("**: ").append(e.description);
}

// Bytes of the full prompt index, without building it.
std::size_t full_index_size(const std::vector<IndexEntry>& entries) {
  // One line feed stands between two lines, so n entries need n - 1. The empty case is set apart
  // because the unsigned subtraction would wrap around.
  std::size_t size = entries.empty() ? 0 : entries.size() - 1;
  for (const auto& e : entries) size += prompt_line_size(e);
  return size;
}

// The first `count` prompt lines joined by "\n".
std::string render_lines(const std::vector<IndexEntry>& entries, std::size_t count) {
  // `count` must not exceed the number of entries. The size is added up first so that the string
  // is allocated once.
  std::string out;
  std::size_t size = count == 0 ? 0 : count - 1;
  for (std::size_t i = 0; i < count; ++i) size += prompt_line_size(entries[i]);
  out.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\n');
    append_prompt_line(out, entries[i]);
  }
  return out;
}

}  // namespace

std::string render_index(const std::vector<IndexEntry>& entries) {
  return render_lines(entries, entries.size());
}

std::string render_index_file(const std::vector<IndexEntry>& entries) {
  std::string out;
  // Each entry takes one line, which holds only while descriptions have no line breaks; entries
  // are built from one_line text or from fixed text for that reason.
  for (const auto& e : entries)
    fmt::format_to(std::back_inserter(out), "* [{}]({}) - {}\n", e.slug, e.path, e.description);
  return out;
}

std::string index_directive(std::size_t remaining, std::string_view path) {
  const std::string count = std::to_string(remaining);
  const std::string_view pages = remaining == 1 ? "page is" : "pages are";
  return prompts::directives::built_in("knowledge_index_truncated",
                                       {{"remaining", count}, {"pages", pages}, {"path", path}});
}

std::string cut_index(const std::vector<IndexEntry>& entries, std::size_t limit,
                      std::string_view index_path) {
  const std::size_t total = entries.size();
  // The note is reserved for the full count, so the result stays within the limit.
  std::size_t used = index_directive(total, index_path).size() + 1;
  std::size_t kept = 0;
  for (const auto& e : entries) {
    // The one byte per line and the one added to the note cover all line feeds. With a note of 50
    // bytes and lines of 10 and 12, used reaches 75, exactly 10 + 1 + 12 + 2 + 50.
    used += prompt_line_size(e) + 1;
    // The kept entries are always the first ones; a shorter entry further on is not tried once one
    // does not fit.
    if (used > limit) break;
    ++kept;
  }
  // The note is made again with the real number left out, which can only need as many digits as
  // the reserved one or fewer.
  const std::string note = index_directive(total - kept, index_path);
  // When not even the first line fits, the note stands alone, even if it is longer than the limit.
  if (kept == 0) return note;
  std::string out = render_lines(entries, kept);
  out.append("\n\n").append(note);
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    // A run of breaks becomes one space, so "a\r\n\nb" gives "a b". Working on bytes is fine for
    // UTF-8, where these two values never occur inside a longer character.
    if (c == '\r' || c == '\n') {
      if (!in_break) out.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    out.push_back(c);
  }
  return out;
}

std::expected<std::vector<std::string>, KnowledgeError> clean_tags(
    const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& given : tags) {
    // Breaks are turned into spaces before trimming, so those at the ends disappear. trim gives a
    // view into the temporary string, which is why the tag is copied within this same statement.
    std::string tag(text::trim(one_line(given)));
    // Blank tags are dropped quietly, whereas the checks below refuse the whole list at the first
    // tag that parse_tags would not read back as given. Repeated tags are kept.
    if (tag.empty()) continue;
    if (tag.find(',') != std::string::npos)
      return std::unexpected(KnowledgeError::invalid(
          fmt::format("Tag `{}` holds a comma, which separates tags in a page file. Give it as "
                      "two tags, or without the comma.",
                      tag)));
    if (tag.starts_with('[') || tag.ends_with(']'))
      return std::unexpected(KnowledgeError::invalid(
          fmt::format("Tag `{}` begins with `[` or ends with `]`, which a page file reads as the "
                      "brackets around its tags. Drop the bracket.",
                      tag)));
    out.push_back(std::move(tag));
  }
  return out;
}

// ---- Knowledge ----

Knowledge::Knowledge(std::filesystem::path dir, std::vector<IndexEntry> entries)
    : dir_(std::move(dir)), index_(std::move(entries)) {}

std::shared_ptr<Knowledge> Knowledge::with_entries(std::filesystem::path dir,
                                                   std::vector<IndexEntry> entries) {
  // The object has to be owned by a shared_ptr from the start: pages() calls shared_from_this,
  // which throws when there is no such owner.
  return std::shared_ptr<Knowledge>(new Knowledge(std::move(dir), std::move(entries)));
}

Pages Knowledge::pages() {
  // The returned handle shares ownership, so it stays usable after the caller lets go of the
  // store.
  return Pages(shared_from_this());
}

std::string Knowledge::get_index() const {
  return index_.with([&](const std::vector<IndexEntry>& entries) {
    const std::size_t limit = get_index_char_limit();
    // Sizes are byte counts, so a character of several bytes weighs more than one against the
    // limit. Measuring first avoids building a text that would be cut anyway.
    if (full_index_size(entries) <= limit) return render_index(entries);
    auto root = files::real_path(dir_);
    // The path is needed only for the note of a cut index. If the directory cannot be resolved,
    // its path as given is used instead.
    const std::filesystem::path index_path =
        (root ? std::filesystem::path(*root) : dir_) / "index.md";
    return cut_index(entries, limit, text::lossy_utf8(index_path.native()));
  });
}

std::string Knowledge::full_index() const {
  return index_.with([](const std::vector<IndexEntry>& entries) { return render_index(entries); });
}

IndexUsage Knowledge::index_usage() const {
  return index_.with([&](const std::vector<IndexEntry>& entries) {
    // The size is that of the uncut index, so it can be larger than the limit beside it.
    return IndexUsage{full_index_size(entries), get_index_char_limit(), entries.size()};
  });
}

std::expected<void, KnowledgeError> Knowledge::clear() {
  // Held to the end, so no save or removal can add or drop files while the folder is being
  // emptied.
  std::lock_guard write(write_);
  const std::filesystem::path pages = dir_ / "pages";
  struct stat st{};
  // Without a pages folder there is nothing to delete, and the call goes on to the index file.
  if (::stat(pages.c_str(), &st) == 0) {
    auto root = files::real_path(dir_);
    auto real = files::real_path(pages);
    // A pages folder that leads out of the store holds nothing of the store's.
    const bool inside = root && real && files::within(*root, *real);
    if (inside) {
      auto listing = os::Directory::open_at(AT_FDCWD, pages.c_str());
      if (!listing)
        return std::unexpected(
            KnowledgeError::io("Failed to list pages", IoError::from_errno(listing.error())));
      while (true) {
        auto entry = listing->next();
        if (!entry)
          return std::unexpected(
              KnowledgeError::io("Failed to list pages", IoError::from_errno(entry.error())));
        // An empty result without an error marks the end of the listing.
        if (!*entry) break;
        const char* name = (*entry)->name;
        // Other files in the folder stay, and subfolders are not entered.
        if (!files::has_md_extension(name)) continue;
        // A linked page goes as the link: unlinkat never follows the last component.
        if (::unlinkat(listing->fd(), name, 0) != 0)
          return std::unexpected(
              KnowledgeError::io("Failed to remove page file", IoError::from_errno(errno)));
      }
    }
  }
  const std::filesystem::path index_file = dir_ / "index.md";
  // A missing index.md counts as removed already; lstat also sees a link whose target is gone.
  if (::lstat(index_file.c_str(), &st) == 0 && ::unlink(index_file.c_str()) != 0)
    return std::unexpected(
        KnowledgeError::io("Failed to remove index", IoError::from_errno(errno)));
  // The entries go last, so an error above returns with the index in memory unchanged.
  index_.with([](std::vector<IndexEntry>& entries) { entries.clear(); });
  return {};
}

// ---- Pages ----

namespace {

// Fails when `folder` exists and its real location lies outside the store at `dir`.
std::expected<void, IoError> leads_outside(const std::filesystem::path& dir,
                                           const std::filesystem::path& folder) {
  // The folder is resolved through its links before the comparison; its written path would look
  // inside the store either way.
  auto real = files::real_path(folder);
  if (!real) {
    if (real.error().not_found()) return {};  // made inside the store by the write
    return std::unexpected(std::move(real.error()));
  }
  auto root = files::real_path(dir);
  if (!root) return std::unexpected(std::move(root.error()));
  if (files::within(*root, *real)) return {};
  // The error carries the code for too many links together with a text naming the folder, and the
  // caller passes it on like a failed write.
  return std::unexpected(
      IoError{std::error_code(ELOOP, std::generic_category()),
              fmt::format("{} leads out of the store", text::lossy_utf8(folder.native()))});
}

}  // namespace

std::expected<void, KnowledgeError> Pages::save(const Page& page) const {
  // All input is checked before the lock is taken and before any file is touched, so a refused
  // page leaves no trace.
  auto slug = normalize_slug(page.slug);
  if (!slug) return std::unexpected(std::move(slug.error()));
  const std::string_view description = text::trim(page.description);
  if (description.empty())
    return std::unexpected(KnowledgeError::invalid("Description must not be empty"));
  // Trimming serves only this test; the content is stored as given, outer white space included.
  if (text::trim(page.content).empty())
    return std::unexpected(KnowledgeError::invalid("Content must not be empty"));
  std::string_view kind = text::trim(page.kind);
  if (kind.empty()) kind = kDefaultKind;
  auto tags = clean_tags(page.tags);
  if (!tags) return std::unexpected(std::move(tags.error()));

  Page stored;
  stored.slug = *slug;
  // The header is read line by line, so a description "a\ntype: b" would come back as a different
  // kind. Joined to one line it stays a description.
  stored.kind = one_line(kind);
  stored.description = one_line(description);
  stored.content = page.content;
  stored.tags = std::move(*tags);

  Knowledge& store = *store_;
  // The lock spans everything from the copy to the final set. Otherwise two saves could start from
  // the same copy, and the later one would drop the other's entry.
  std::lock_guard write(store.write_);
  auto entries = store.index_.copy();
  IndexEntry entry = saved_entry(stored.slug, stored.description);
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const IndexEntry& e) { return e.slug == stored.slug; });
  // A known slug keeps its place in the index and a new one goes to the end; the order by slug
  // comes back when the index is next rebuilt from the pages.
  if (same != entries.end())
    *same = std::move(entry);
  else
    entries.push_back(std::move(entry));

  // Loading reads no page through a folder that leads out of the store, so none is written
  // through one either.
  if (auto outside = leads_outside(store.dir_, store.dir_ / "pages"); !outside)
    return std::unexpected(KnowledgeError::io("Failed to write page", std::move(outside.error())));
  // The page is written before the index that names it. If the index write then fails, the page is
  // already on disk and a later rebuild from the page files can find it.
  if (auto saved = stored.save(store.dir_); !saved)
    return std::unexpected(KnowledgeError::io("Failed to write page", std::move(saved.error())));
  if (auto written = persistence::write_atomic(store.dir_ / "index.md", render_index_file(entries));
      !written)
    return std::unexpected(KnowledgeError::io("Failed to write index", std::move(written.error())));
  // Readers see the new entry only from here on, when both files are written.
  store.index_.set(std::move(entries));
  return {};
}

std::expected<void, KnowledgeError> Pages::remove(std::string_view requested) const {
  auto slug = normalize_slug(requested);
  if (!slug) return std::unexpected(std::move(slug.error()));

  Knowledge& store = *store_;
  std::lock_guard write(store.write_);
  auto entries = store.index_.copy();
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const IndexEntry& e) { return e.slug == *slug; });
  if (found == entries.end()) return std::unexpected(KnowledgeError::not_found(*slug));
  // Taken before the erase, which invalidates the iterator. The entry's own path is used rather
  // than page_path because indexed pages may lie anywhere under the store.
  const std::filesystem::path file = store.dir_ / found->file;
  entries.erase(found);

  struct stat st{};
  // A file that is already gone is no error; its entry is still taken out of the index.
  if (::lstat(file.c_str(), &st) == 0) {
    // Only a file whose folder really lies in the store is ours to delete; the file itself
    // goes as it is (a link as the link).
    auto root = files::real_path(store.dir_);
    auto folder = files::real_path(file.parent_path());
    // If the folder resolves to a place outside the store, or cannot be resolved, the file is left
    // alone and only the entry goes. ENOENT means the file vanished after the lstat, which is the
    // wanted result.
    if (root && folder && files::within(*root, *folder) && ::unlink(file.c_str()) != 0 &&
        errno != ENOENT)
      return std::unexpected(
          KnowledgeError::io("Failed to remove page file", IoError::from_errno(errno)));
  }
  // The index is rewritten after the deletion, and the copy replaces the one in memory only once
  // that has worked.
  if (auto written = persistence::write_atomic(store.dir_ / "index.md", render_index_file(entries));
      !written)
    return std::unexpected(KnowledgeError::io("Failed to write index", std::move(written.error())));
  store.index_.set(std::move(entries));
  return {};
}

std::expected<Page, KnowledgeError> Pages::get_page(std::string_view requested) const {
  auto slug = normalize_slug(requested);
  if (!slug) return std::unexpected(std::move(slug.error()));

  const Knowledge& store = *store_;
  // Only the path is copied out, so the file is read without holding on to the index. The write
  // lock is not taken here.
  std::optional<std::filesystem::path> indexed = store.index_.with(
      [&](const std::vector<IndexEntry>& entries) -> std::optional<std::filesystem::path> {
        for (const auto& e : entries)
          if (e.slug == *slug) return e.file;
        return std::nullopt;
      });
  // A slug missing from the index is still looked up under pages/, so a file dropped there after
  // loading can be read before the next rebuild.
  const std::filesystem::path file = indexed ? store.dir_ / *indexed : page_path(store.dir_, *slug);

  auto read_failed = [&](IoError error) {
    return std::unexpected(
        KnowledgeError::io(fmt::format("Failed to read page `{}`", *slug), std::move(error)));
  };
  // A file that does not exist, or whose real location lies outside the store, is no page
  // of it.
  auto root = files::real_path(store.dir_);
  auto real = files::real_path(file);
  if (!real) {
    // Absence is told apart from other failures: callers get NotFound for a missing page and an Io
    // error for one that exists but cannot be reached.
    if (real.error().not_found()) return std::unexpected(KnowledgeError::not_found(*slug));
    return read_failed(std::move(real.error()));
  }
  // A store directory that cannot be resolved ends here too, as NotFound.
  if (!root || !files::within(*root, *real))
    return std::unexpected(KnowledgeError::not_found(*slug));

  auto text = files::read_text(file);
  if (!text) {
    // The file can disappear between resolving and reading, and that counts as not found as well.
    if (text.error().not_found()) return std::unexpected(KnowledgeError::not_found(*slug));
    return read_failed(std::move(text.error()));
  }
  ParsedPage parsed = parse_page(*text);
  // The slug comes from the request in its normalized form, since the file's text holds none.
  return Page{*std::move(slug), std::move(parsed.kind), std::move(parsed.description),
              std::move(parsed.content), std::move(parsed.tags)};
}

std::expected<std::vector<Page>, KnowledgeError> Pages::get_all() const {
  // The slugs are copied first because get_page goes to the index itself for each one. The pages
  // come back in index order.
  const std::vector<std::string> slugs =
      store_->index_.with([](const std::vector<IndexEntry>& entries) {
        std::vector<std::string> out;
        out.reserve(entries.size());
        for (const auto& e : entries) out.push_back(e.slug);
        return out;
      });
  std::vector<Page> pages;
  pages.reserve(slugs.size());
  for (const auto& slug : slugs) {
    auto page = get_page(slug);
    // One page that fails fails the whole call, also when it was removed after the slugs were
    // copied; no partial list is returned.
    if (!page) return std::unexpected(std::move(page.error()));
    pages.push_back(*std::move(page));
  }
  return pages;
}

}  // namespace tarnwick::knowledge
