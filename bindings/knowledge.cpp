// The knowledge classes: `Knowledge` (one opened store), `Pages` (its page collection, sharing
// the same store) and `Page` (one page as a value).
//
// Store operations write files and may wait for the store's write lock while an agent's
// knowledge tool writes a page, so every one of them runs with the interpreter lock released
// (the lock order of py/gil.hpp: a core lock first, then the interpreter lock). The store
// handle is copied out of the object before the release, so no borrow is held across it.
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents/knowledge/open.hpp"
#include "agents/knowledge/store.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

using StorePtr = std::shared_ptr<knowledge::Knowledge>;

PyObject* wrap_pages(StorePtr store) {
  return wrap(pages_type(), PagesHandle{std::move(store)});
}

PyObject* wrap_page(knowledge::Page page) {
  return wrap(page_type(), std::move(page));
}

// ---- Knowledge ----

PyObject* knowledge_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"load", {"knowledge_dir"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto dir = path_arg(sig, a, 0);
  if (!dir) return nullptr;
  std::expected<StorePtr, IoError> store;
  {
    NoGil unlocked;
    store = knowledge::Knowledge::load(std::filesystem::path(*dir));
  }
  if (!store) return raise_error(store.error());
  return wrap_knowledge(std::move(*store));
}

const StorePtr& store_of(PyObject* self) {
  return value_of<KnowledgeHandle>(self).store;
}

PyObject* knowledge_clear(PyObject* self, PyObject*) {
  StorePtr store = store_of(self);
  std::expected<void, KnowledgeError> cleared;
  {
    NoGil unlocked;
    cleared = store->clear();
  }
  if (!cleared) return raise_error(cleared.error());
  Py_RETURN_NONE;
}

PyObject* knowledge_get_index(PyObject* self, PyObject*) {
  StorePtr store = store_of(self);
  std::string index;
  {
    NoGil unlocked;
    index = store->get_index();
  }
  return new_str(index);
}

PyObject* knowledge_get_pages(PyObject* self, PyObject*) {
  return wrap_pages(store_of(self));
}

PyObject* knowledge_get_index_char_limit(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(store_of(self)->get_index_char_limit());
}

PyObject* knowledge_set_index_char_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static const Signature sig{"set_index_char_limit", {"count"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto count = index_u64_arg(sig, a, 0);
  if (!count) return nullptr;
  store_of(self)->set_index_char_limit(static_cast<std::size_t>(*count));
  return self_ref(self);
}

PyObject* knowledge_repr(PyObject* self) {
  const std::string dir = store_of(self)->directory().string();
  return new_str(fmt::format("Knowledge({})", text::debug_quote(dir)));
}

PyMethodDef kKnowledgeMethods[] = {
    static_method("load", knowledge_load,
                  "load(knowledge_dir)\n--\n\nOpen a knowledge store at `knowledge_dir`, or seed "
                  "one from the pages\nalready there."),
    noargs_method("clear", knowledge_clear,
                  "clear($self)\n--\n\nRemove every page from the store."),
    noargs_method("get_index", knowledge_get_index,
                  "get_index($self)\n--\n\nGet the index, which is injected into the agent "
                  "prompt."),
    noargs_method("get_pages", knowledge_get_pages,
                  "get_pages($self)\n--\n\nGet the page collection for reading and writing "
                  "pages."),
    noargs_method("get_index_char_limit", knowledge_get_index_char_limit,
                  "get_index_char_limit($self)\n--\n\nGet the index size limit in force, 12 000 "
                  "until it is changed."),
    fast_method("set_index_char_limit", knowledge_set_index_char_limit,
                "set_index_char_limit($self, count)\n--\n\nLimit how much of the index is "
                "injected into the prompt, in characters.\nNo write is ever refused for being "
                "too large."),
    kMethodsEnd,
};

// ---- Pages ----

const StorePtr& pages_store(PyObject* self) {
  return value_of<PagesHandle>(self).store;
}

PyObject* pages_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"save", {"page"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  PyTypeObject* type = page_type();
  if (!type) return nullptr;
  if (!is_a(a[0], type)) return raise_argument_type(sig, 0, "Page", a[0]);
  knowledge::Page page = value_of<knowledge::Page>(a[0]);
  knowledge::Pages pages(pages_store(self));
  std::expected<void, KnowledgeError> saved;
  {
    NoGil unlocked;
    saved = pages.save(page);
  }
  if (!saved) return raise_error(saved.error());
  Py_RETURN_NONE;
}

PyObject* pages_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"remove", {"slug"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto slug = str_arg(sig, a, 0);
  if (!slug) return nullptr;
  knowledge::Pages pages(pages_store(self));
  std::expected<void, KnowledgeError> removed;
  {
    NoGil unlocked;
    removed = pages.remove(*slug);
  }
  if (!removed) return raise_error(removed.error());
  Py_RETURN_NONE;
}

PyObject* pages_get_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"get_page", {"slug"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto slug = str_arg(sig, a, 0);
  if (!slug) return nullptr;
  knowledge::Pages pages(pages_store(self));
  std::expected<knowledge::Page, KnowledgeError> page;
  {
    NoGil unlocked;
    page = pages.get_page(*slug);
  }
  if (!page) return raise_error(page.error());
  return wrap_page(std::move(*page));
}

PyObject* pages_get_all(PyObject* self, PyObject*) {
  knowledge::Pages pages(pages_store(self));
  std::expected<std::vector<knowledge::Page>, KnowledgeError> all;
  {
    NoGil unlocked;
    all = pages.get_all();
  }
  if (!all) return raise_error(all.error());
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& page : *all) {
    Ref item = Ref::steal(wrap_page(std::move(page)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* pages_repr(PyObject* self) {
  const std::string dir = pages_store(self)->directory().string();
  return new_str(fmt::format("Pages({})", text::debug_quote(dir)));
}

PyMethodDef kPagesMethods[] = {
    fast_method("save", pages_save,
                "save($self, page)\n--\n\nCreate or replace a page, and its entry in the index."),
    fast_method("remove", pages_remove,
                "remove($self, slug)\n--\n\nRemove one page and its entry in the index."),
    fast_method("get_page", pages_get_page,
                "get_page($self, slug)\n--\n\nRead one page by its slug. Raises when there is "
                "none."),
    noargs_method("get_all", pages_get_all,
                  "get_all($self)\n--\n\nGet every page in the store, in index order."),
    kMethodsEnd,
};

// ---- Page ----

// Tags: None (or left out) for none, else a sequence of str; a single str is refused, since
// it would otherwise become one tag per character.
std::optional<std::vector<std::string>> tags_arg(const Signature& sig, const Args& a,
                                                 std::size_t i) {
  PyObject* o = a[i];
  std::vector<std::string> tags;
  if (!o || o == Py_None) return tags;
  if (PyUnicode_Check(o)) {
    raise_type_error(fmt::format("{}() argument '{}' must be a sequence of str, not a single str",
                                 sig.function, sig.params[i]));
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    raise_argument_type(sig, i, "a sequence of str or None", o);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::nullopt;
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item = Ref::steal(PySequence_GetItem(o, k));
    if (!item) return std::nullopt;
    if (!PyUnicode_Check(item.get())) {
      raise_type_error(fmt::format("{}() argument '{}' must hold only str, not {}", sig.function,
                                   sig.params[i], type_name(item.get())));
      return std::nullopt;
    }
    auto text = utf8(item.get());
    if (!text) return std::nullopt;
    tags.push_back(std::move(*text));
  }
  return tags;
}

PyObject* page_construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Page", {"slug", "description", "content", "kind", "tags"}, 3};
  Args a;
  if (!parse(sig, args, kwargs, a)) return nullptr;
  knowledge::Page page;
  auto slug = str_arg(sig, a, 0);
  if (!slug) return nullptr;
  auto description = str_arg(sig, a, 1);
  if (!description) return nullptr;
  auto content = str_arg(sig, a, 2);
  if (!content) return nullptr;
  if (a.given(3)) {
    auto kind = str_arg(sig, a, 3);
    if (!kind) return nullptr;
    page.kind = std::move(*kind);
  }
  auto tags = tags_arg(sig, a, 4);
  if (!tags) return nullptr;
  page.slug = std::move(*slug);
  page.description = std::move(*description);
  page.content = std::move(*content);
  page.tags = std::move(*tags);
  return wrap(type, std::move(page));
}

const knowledge::Page& page_of(PyObject* self) {
  return value_of<knowledge::Page>(self);
}

PyObject* page_get_slug(PyObject* self, PyObject*) {
  return new_str(page_of(self).slug);
}
PyObject* page_get_kind(PyObject* self, PyObject*) {
  return new_str(page_of(self).kind);
}
PyObject* page_get_description(PyObject* self, PyObject*) {
  return new_str(page_of(self).description);
}
PyObject* page_get_content(PyObject* self, PyObject*) {
  return new_str(page_of(self).content);
}
PyObject* page_get_tags(PyObject* self, PyObject*) {
  const auto& tags = page_of(self).tags;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tags.size())));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < tags.size(); ++k) {
    PyObject* s = new_str(tags[k]);
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), s);  // steals s
  }
  return list.release();
}

PyObject* page_repr(PyObject* self) {
  const auto& page = page_of(self);
  return new_str(fmt::format("Page(slug={}, kind={})", text::debug_quote(page.slug),
                             text::debug_quote(page.kind)));
}

PyMethodDef kPageMethods[] = {
    noargs_method("get_slug", page_get_slug, "get_slug($self)\n--\n\n"),
    noargs_method("get_kind", page_get_kind, "get_kind($self)\n--\n\n"),
    noargs_method("get_description", page_get_description, "get_description($self)\n--\n\n"),
    noargs_method("get_content", page_get_content, "get_content($self)\n--\n\n"),
    noargs_method("get_tags", page_get_tags, "get_tags($self)\n--\n\n"),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* knowledge_type() {
  static const ClassSpec spec{"Knowledge",
                              "`Knowledge` allows agents to share insights or learnings, kept on "
                              "disk under\none directory.",
                              kKnowledgeMethods, knowledge_repr, nullptr};
  return class_type<KnowledgeHandle>(spec);
}

PyTypeObject* pages_type() {
  static const ClassSpec spec{"Pages",
                              "The page collection of one store. Python holds a shared handle, "
                              "so it\noutlives the expression that produced it.",
                              kPagesMethods, pages_repr, nullptr};
  return class_type<PagesHandle>(spec);
}

PyTypeObject* page_type() {
  static const ClassSpec spec{
      "Page",
      "Page(slug, description, content, kind=\"Knowledge\", tags=None)\n--\n\nA `Page` is one "
      "thing an agent learned: a slug, a one-line description, a\nmarkdown body, and tags.",
      kPageMethods, page_repr, page_construct};
  return class_type<knowledge::Page>(spec);
}

PyObject* wrap_knowledge(std::shared_ptr<knowledge::Knowledge> store) {
  return wrap(knowledge_type(), KnowledgeHandle{std::move(store)});
}

std::shared_ptr<knowledge::Knowledge> knowledge_of(PyObject* o) {
  PyTypeObject* type = knowledge_type();
  if (!is_a(o, type)) return nullptr;
  return value_of<KnowledgeHandle>(o).store;
}

}  // namespace tarnwick::py
