/*
 * Keeps compiled schemas so that a document seen again need not be compiled again. One table is
 * keyed by the compact JSON of the document and drops its oldest insertion when over the limit. A
 * separate list pairs written texts with schemas, newest first. One mutex guards both, and
 * compiling happens outside it.
 */
#include "schemas/schema_cache.hpp"

#include "json/json.hpp"

namespace tarnwick::schemas {

SchemaCache& SchemaCache::shared() {
  // Never destroyed: tasks may hold their schemas until the process ends.
  static auto* cache = new SchemaCache;
  return *cache;
}

std::expected<SchemaPtr, SchemaParseError> SchemaCache::get(const Json& document) {
  std::string text = json::compact(document);
  if (text.size() > kLongestText) return Schema::create(document);
  {
    std::lock_guard lock(mutex_);
    if (auto it = by_text_.find(text); it != by_text_.end()) return it->second;
  }
  // Compiled unlocked: two threads compiling one text at once both succeed, one copy stays.
  auto compiled = Schema::create(document);
  if (!compiled) return compiled;
  std::lock_guard lock(mutex_);
  auto [it, fresh] = by_text_.try_emplace(text, *compiled);
  if (!fresh) return it->second;
  // Only a fresh entry is queued, so `order_` names each key once, oldest at the front; hits do
  // not move it.
  order_.push_back(std::move(text));
  if (order_.size() > kEntries) {
    by_text_.erase(order_.front());
    order_.pop_front();
  }
  return it->second;
}

SchemaPtr SchemaCache::find_written(const std::function<bool(std::string_view)>& take) const {
  std::lock_guard lock(mutex_);
  // `take` runs with the mutex held, so it must not call back into the cache.
  for (const Written& w : written_)
    if (take(w.text)) return w.schema;
  return nullptr;
}

void SchemaCache::add_written(std::string_view text, SchemaPtr schema) {
  if (text.size() > kLongestText || !schema) return;
  std::lock_guard lock(mutex_);
  for (const Written& w : written_)
    if (w.text == text) return;
  written_.push_front(Written{std::string(text), std::move(schema)});
  if (written_.size() > kWritten) written_.pop_back();
}

std::size_t SchemaCache::size() const {
  std::lock_guard lock(mutex_);
  return by_text_.size();
}

}  // namespace tarnwick::schemas
