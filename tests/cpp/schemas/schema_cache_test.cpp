// The cache of compiled schemas: one copy per text, refusals never kept, bounded.
#include "json/json.hpp"
#include "schemas/schema_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

namespace tarnwick::schemas {
namespace {

Json schema_of(int n) {
  return Json{{"type", "object"}, {"properties", {{fmt::format("p{}", n), {{"type", "integer"}}}}}};
}

TEST(SchemaCache, OneCompiledCopyPerText) {
  SchemaCache cache;
  auto a = cache.get(schema_of(1));
  auto b = cache.get(*json::parse(R"({"properties":{"p1":{"type":"integer"}},"type":"object"})"));
  auto c = cache.get(schema_of(2));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->source(), schema_of(1));
  EXPECT_EQ(cache.size(), 2u);
  // A number of another kind is another text.
  auto whole = cache.get(Json{{"type", "object"}, {"properties", {{"n", {{"minimum", 1}}}}}});
  auto real = cache.get(Json{{"type", "object"}, {"properties", {{"n", {{"minimum", 1.5}}}}}});
  ASSERT_TRUE(whole && real);
  EXPECT_NE(whole->get(), real->get());
}

TEST(SchemaCache, RefusalsAreNotKept) {
  SchemaCache cache;
  const Json bad = {{"type", "string"}};
  auto first = cache.get(bad);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), Schema::create(bad).error());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SchemaCache, Bounded) {
  SchemaCache cache;
  std::vector<SchemaPtr> kept;
  for (std::size_t i = 0; i <= SchemaCache::kEntries; ++i) {
    auto s = cache.get(schema_of(int(i)));
    ASSERT_TRUE(s);
    kept.push_back(*s);
  }
  EXPECT_EQ(cache.size(), SchemaCache::kEntries);
  // The first cached went first: it is compiled again. The last is still there.
  auto last = cache.get(schema_of(int(SchemaCache::kEntries)));
  auto first = cache.get(schema_of(0));
  ASSERT_TRUE(last && first);
  EXPECT_EQ(last->get(), kept.back().get());
  EXPECT_NE(first->get(), kept.front().get());
  EXPECT_EQ(cache.size(), SchemaCache::kEntries);
  // A text too long to keep is compiled every time.
  Json big = schema_of(0);
  big["description"] = std::string(SchemaCache::kLongestText, 'x');
  auto x = cache.get(big), y = cache.get(big);
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->get(), y->get());
}

}  // namespace
}  // namespace tarnwick::schemas
