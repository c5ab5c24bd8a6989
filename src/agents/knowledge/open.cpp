/*
 * Opens a store by turning what lies on disk into index entries. Loading takes one of two ways: a
 * memory.jsonl still in place is migrated into a single page, otherwise the directory is walked
 * and each page file becomes an entry. The walk hands its entries to a visitor, which appends to
 * the caller's vector and keeps the first failure for the caller to fetch afterwards. Both ways
 * write index.md from the entries before the store object is made from them.
 */
#include "agents/knowledge/open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "agents/knowledge/files.hpp"
#include "json/json.hpp"
#include "os/walk.hpp"
#include "text/text.hpp"

namespace tarnwick::knowledge {

// ---- the legacy memory file ----

std::optional<std::string> read_legacy_line(std::string_view line) {
  json::RecordReader reader(line);
  std::optional<std::string> content;
  std::optional<std::uint64_t> added_at;
  // The first visible character picks the shape: a bracket means the array form, anything else is
  // read as an object.
  if (text::trim(line).starts_with('[')) {
    std::size_t n = 0;
    reader.array([&] {
      if (n == 0) {
        content = reader.read_string();
      } else if (n == 1) {
        added_at = reader.read_u64();
      } else {
        reader.fail("trailing element");
      }
      ++n;
    });
  } else {
    reader.object([&](std::string_view key) {
      if (key == "content") {
        content = reader.read_string();
      } else if (key == "added_at") {
        added_at = reader.read_u64();
      } else {
        reader.skip();
      }
    });
  }
  // The time is required although its value is dropped: ["note", 5] gives note, while ["note"]
  // gives none.
  if (!reader.finish() || !content || !added_at) return std::nullopt;
  return content;
}

namespace {

// Splits at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines_of(std::string_view s) {
  // Text that ends in a line feed yields one last empty piece, and empty text yields a single
  // empty piece; the caller skips both.
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t lf = s.find('\n');
    std::string_view piece = s.substr(0, lf);
    if (lf != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    out.push_back(piece);
    if (lf == std::string_view::npos) return out;
    s.remove_prefix(lf + 1);
  }
}

}  // namespace

std::expected<std::vector<IndexEntry>, IoError> migrate_memory_jsonl(
    const std::filesystem::path& dir) {
  const std::filesystem::path memory = dir / "memory.jsonl";
  auto text = files::read_text(memory);
  if (!text) return std::unexpected(std::move(text.error()));

  std::vector<std::string> records;
  for (std::string_view line : lines_of(*text)) {
    line = text::trim(line);
    if (line.empty()) continue;
    auto content = read_legacy_line(line);
    // A line that is no record, or whose content is empty, is passed over without an error. Its
    // text is still in the file that is moved aside below.
    if (content && !content->empty()) records.push_back(std::move(*content));
  }

  std::vector<IndexEntry> entries;
  if (!records.empty()) {
    std::string body = "# Legacy Notes\n\n";
    // Records a and b give "- a", a line feed and "- b"; render_page adds the closing line feed.
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) body.push_back('\n');
      body.append("- ").append(records[i]);
    }
    const std::string description =
        fmt::format("Migrated from memory.jsonl ({} entries)", records.size());
    const std::string page = render_page(kDefaultKind, description, body, {});
    // The page goes to a fixed slug, so a migration that failed halfway and runs again overwrites
    // its own page instead of adding a second one.
    if (auto written = persistence::write_atomic(page_path(dir, kLegacySlug), page); !written)
      return std::unexpected(std::move(written.error()));
    entries.push_back(saved_entry(std::string(kLegacySlug), description));
  }
  // Written even when no record was usable, in which case index.md becomes an empty file.
  if (auto written = persistence::write_atomic(dir / "index.md", render_index_file(entries));
      !written)
    return std::unexpected(std::move(written.error()));
  const std::filesystem::path migrated = dir / "memory.jsonl.migrated";
  // The rename comes last because the presence of memory.jsonl is what makes load migrate. If a
  // write above fails, the file is still there and the next load tries again.
  if (::rename(memory.c_str(), migrated.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return entries;
}

// ---- the walk ----

namespace {

// Indexes the page files the walk meets, in its order; the first failure ends the walk.
class PageCollector : public os::WalkVisitor {
 public:
  // `prefix`: the components of the walked folder below `base`; `root`: the base's real path.
  PageCollector(std::filesystem::path base, std::vector<std::string> prefix, std::string root,
                std::vector<IndexEntry>& entries)
      : base_(std::move(base)),
        prefix_(std::move(prefix)),
        root_(std::move(root)),
        entries_(entries) {
    // Slugs the caller already holds count as taken, so a file found by the walk never replaces an
    // existing entry.
    for (const auto& e : entries_) slugs_.insert(e.slug);
  }

  os::WalkStep entry(const os::WalkEntry& e) override {
    // The walk only understands steps, so an error is put aside in failure_ and the walk stopped;
    // collect_pages turns it back into a returned error.
    auto step = visit(e);
    if (step) return *step;
    failure_ = std::move(step.error());
    return os::WalkStep::Stop;
  }
  os::WalkStep error(const os::WalkError& e) override {
    failure_ = IoError::from_errno(e.error);
    return os::WalkStep::Stop;
  }

  // To be read after the walk. When it is set, the entries may already hold pages added before the
  // failure.
  std::optional<IoError>& failure() { return failure_; }

 private:
  // The entry's path below the base, component by component (its name last).
  std::vector<std::string> components_of(std::string_view path) const {
    std::vector<std::string> out = prefix_;
    // With prefix {pages}, the path a/b.md gives pages, a, b.md. On the last piece slash is npos,
    // and substr clamps the huge length to the end of the path.
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      out.emplace_back(path.substr(start, slash - start));
      if (slash == std::string_view::npos) return out;
      start = slash + 1;
    }
  }

  std::expected<os::WalkStep, IoError> visit(const os::WalkEntry& e) {
    bool folder = e.kind() == os::FileKind::Directory;
    if (e.kind() == os::FileKind::Symlink) {
      // The entry's path starts at the walked folder, so base and prefix are put in front before
      // the link is resolved.
      std::filesystem::path linked = base_;
      for (const auto& c : prefix_) linked /= c;
      auto target = files::real_path(linked / std::string(e.path()));
      // A broken link is no folder; named like a page, its read fails below.
      if (target) {
        if (!files::within(root_, *target)) return os::WalkStep::Next;  // leads out of the store
        auto st = e.stat();
        if (!st) return std::unexpected(IoError::from_errno(st.error()));
        // A link's own kind does not tell what it points to, so the stat's mode decides between
        // descending and treating it as a file.
        folder = S_ISDIR((*st)->st_mode);
      }
    }
    if (folder) {
      auto st = e.stat();
      if (!st) return std::unexpected(IoError::from_errno(st.error()));
      // A folder met again (through a link) adds nothing, and a cycle ends here.
      if (!walked_.emplace((*st)->st_dev, (*st)->st_ino).second) return os::WalkStep::Next;
      return os::WalkStep::Descend;
    }
    const std::string_view name = e.name();
    // These two names are passed over at every depth, not only at the top of the store.
    if (!files::has_md_extension(name) || name == "index.md" || name == "log.md")
      return os::WalkStep::Next;
    if (auto added = page(components_of(e.path())); !added)
      return std::unexpected(std::move(added.error()));
    return os::WalkStep::Next;
  }

  std::expected<void, IoError> page(const std::vector<std::string>& components) {
    std::string relative;  // display text, components joined by "/"
    std::filesystem::path file;
    // Two paths grow side by side: `relative` is made valid UTF-8 for display, while `file` keeps
    // the name's exact bytes so that it can be opened later.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      relative.append(text::lossy_utf8(components[i])).push_back('/');
      file /= components[i];
    }
    const std::string& name = components.back();
    file /= name;
    // Dropping three bytes removes ".md", which visit has already checked for.
    std::string stem = relative + text::lossy_utf8(name.substr(0, name.size() - 3));
    relative.append(text::lossy_utf8(name));
    std::string_view slug_source = stem;
    if (slug_source.starts_with("pages/")) slug_source.remove_prefix(6);
    auto slug = normalize_slug(slug_source);
    // A name without a letter or digit in a-z or 0-9, such as pages/---.md, has no slug and is
    // left out without an error.
    if (!slug) return {};
    // Checked before the read, so a duplicate that could not be read does not fail the walk.
    if (slugs_.contains(*slug)) return {};  // the first file met wins

    auto text = files::read_text(base_ / file);
    if (!text) return std::unexpected(std::move(text.error()));
    ParsedPage parsed = parse_page(*text);
    std::string description = parsed.description.empty() ? extract_h1_summary(parsed.content)
                                                         : std::move(parsed.description);
    // The slug is copied into the set first because the next statement moves it into the entry.
    slugs_.insert(*slug);
    entries_.push_back(
        IndexEntry{*std::move(slug), one_line(description), std::move(relative), std::move(file)});
    return {};
  }

  std::filesystem::path base_;
  std::vector<std::string> prefix_;
  std::string root_;
  std::vector<IndexEntry>& entries_;
  std::unordered_set<std::string> slugs_;
  // Device and inode of the folders chosen for descent. Paths would not do, since links can give
  // one folder many of them.
  std::set<std::pair<dev_t, ino_t>> walked_;
  std::optional<IoError> failure_;
};

}  // namespace

std::expected<void, IoError> collect_pages(const std::filesystem::path& base,
                                           const std::filesystem::path& folder,
                                           std::vector<IndexEntry>& entries) {
  struct stat st {};
  // A folder that does not exist holds no pages and is no error. As stat follows links, a link to
  // nothing counts as missing too.
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto root = files::real_path(base);
  if (!root) return std::unexpected(std::move(root.error()));

  std::vector<std::string> components;
  // This compares path text without touching the disk. With base /s, the folder /s/notes/a gives
  // notes and a; the base itself gives ".", which is skipped and leaves the prefix empty.
  for (const auto& part : folder.lexically_relative(base)) {
    const std::string& c = part.native();
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::unexpected(IoError::other("folder lies outside the store"));
    components.push_back(c);
  }
  PageCollector collector(base, std::move(components), *std::move(root), entries);
  os::walk(folder, collector);
  if (auto& failure = collector.failure()) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<std::vector<IndexEntry>, IoError> rebuild_index_from_pages(
    const std::filesystem::path& dir) {
  std::vector<IndexEntry> entries;
  if (auto collected = collect_pages(dir, dir, entries); !collected)
    return std::unexpected(std::move(collected.error()));
  // The walk meets files in the file system's order; sorting makes the index independent of it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.slug < b.slug; });
  // With no pages found, index.md is neither created nor changed.
  if (entries.empty()) return entries;
  if (auto written = persistence::write_atomic(dir / "index.md", render_index_file(entries));
      !written)
    return std::unexpected(std::move(written.error()));
  return entries;
}

std::expected<std::shared_ptr<Knowledge>, IoError> Knowledge::load(
    const std::filesystem::path& dir) {
  std::error_code ec;
  // This makes the store directory itself as well, and folders that already exist are no error.
  std::filesystem::create_directories(dir / "pages", ec);
  if (ec) return std::unexpected(IoError::from_code(ec));

  const std::filesystem::path memory = dir / "memory.jsonl";
  struct stat st {};
  // lstat looks at the name itself, so a link called memory.jsonl also starts the migration,
  // whatever it points to.
  auto entries =
      ::lstat(memory.c_str(), &st) == 0 ? migrate_memory_jsonl(dir) : rebuild_index_from_pages(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return with_entries(dir, *std::move(entries));
}

}  // namespace tarnwick::knowledge
