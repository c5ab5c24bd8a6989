// Knowledge store tests on a fresh temporary folder: the store directory, files written by
// hand, and reading them back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents/knowledge/store.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick::testing {

class KnowledgeTest : public TempDirTest {
 protected:
  // The store sits one level below the temporary folder, so tests can place files beside it that
  // are outside the store.
  std::filesystem::path store_dir() const { return dir_ / "k"; }

  // Loads from disk on each call, so a second call acts as a reopening. A failed load is recorded
  // and gives null, since ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Knowledge> open() {
    auto store = Knowledge::load(store_dir());
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return store ? *store : nullptr;
  }

  // Writes a file below the store directory by hand (folders created).
  void put(const std::filesystem::path& relative, std::string_view bytes) {
    const auto path = store_dir() / relative;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(persistence::write_atomic(path, bytes));
  }

  std::string read(const std::filesystem::path& relative) const {
    auto bytes = persistence::read_file(store_dir() / relative);
    // The marker keeps a missing file distinct from an empty one.
    return bytes ? *bytes : std::string("<unreadable>");
  }

  bool exists(const std::filesystem::path& relative) const {
    std::error_code ec;
    // Links are not followed, so a link counts as existing even when its target is gone.
    return std::filesystem::symlink_status(store_dir() / relative, ec).type() !=
           std::filesystem::file_type::not_found;
  }

  static Page page(std::string slug, std::string description, std::string content = "body") {
    Page p;
    p.slug = std::move(slug);
    p.description = std::move(description);
    p.content = std::move(content);
    return p;
  }

  // Reads the index in memory, in its order, not index.md.
  static std::vector<std::string> slugs(const Knowledge& store) {
    std::vector<std::string> out;
    for (const auto& e : store.entries()) out.push_back(e.slug);
    return out;
  }
};

}  // namespace tarnwick::testing
