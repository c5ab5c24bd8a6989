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
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

using StorePtr = std::shared_ptr<knowledge::Knowledge>;

// Moving the handle into the new object gives that object its own share of the store, so the Pages
// keeps working after the Knowledge it came from is gone.
PyObject* wrap_pages(StorePtr store) {
  return wrap(pages_type(), PagesHandle{std::move(store)});
}

// The page is stored by value, with no link back to a store: later writes to the page's file do
// not show in an object that Python already holds.
PyObject* wrap_page(knowledge::Page page) {
  return wrap(page_type(), std::move(page));
}

// ---- Knowledge ----

PyObject* knowledge_load(PyObject*, std::string dir) {
  // Declared outside the inner block so that the result outlives the unlocked section. It starts
  // as a null handle and is overwritten by the call below.
  std::expected<StorePtr, IoError> store;
  {
    // The destructor takes the interpreter lock back at the closing brace. Raising an error or
    // creating an object must therefore stay outside this block, and nothing inside it may touch a
    // Python object.
    NoGil unlocked;
    store = knowledge::Knowledge::load(std::filesystem::path(dir));
  }
  if (!store) return raise_error(store.error());
  return wrap_knowledge(std::move(*store));
}

// The reference points into the Python object, so it is valid only while `self` is alive. Methods
// that release the interpreter lock copy it first; the others use it directly. No type check is
// made here.
const StorePtr& store_of(PyObject* self) {
  return value_of<KnowledgeHandle>(self).store;
}

PyObject* knowledge_clear(PyObject* self, PyObject*) {
  StorePtr store = store_of(self);
  // A default `std::expected<void, ...>` already means success, so the assignment inside the block
  // is what lets a failure through.
  std::expected<void, KnowledgeError> cleared;
  {
    NoGil unlocked;
    cleared = store->clear();
  }
  if (!cleared) return raise_error(cleared.error());
  Py_RETURN_NONE;
}

// `get_index` returns a plain string and not an expected value, so there is no store error to
// translate. The text is filled in unlocked, and the Python str is built only once the lock is
// held again.
PyObject* knowledge_get_index(PyObject* self, PyObject*) {
  StorePtr store = store_of(self);
  std::string index;
  {
    NoGil unlocked;
    index = store->get_index();
  }
  return new_str(index);
}

// Only the handle is copied; no page is read here. Each call makes a new Pages object, and all of
// them work on the same store.
PyObject* knowledge_get_pages(PyObject* self, PyObject*) {
  return wrap_pages(store_of(self));
}

PyObject* knowledge_get_index_char_limit(PyObject* self, PyObject*) {
  // The interpreter lock stays held for this call, so the borrowed handle can be used without a
  // copy.
  return PyLong_FromSize_t(store_of(self)->get_index_char_limit());
}

// The limit belongs to the shared store, so it also applies to other Python objects holding the
// same store. Returning a new reference to `self` allows chaining, as in
// `store.set_index_char_limit(5000).get_index()`.
PyObject* knowledge_set_index_char_limit(PyObject* self, std::uint64_t count) {
  store_of(self)->set_index_char_limit(static_cast<std::size_t>(count));
  return self_ref(self);
}

PyObject* knowledge_repr(PyObject* self) {
  const std::string dir = store_of(self)->directory().string();
  return new_str(fmt::format("Knowledge({})", text::debug_quote(dir)));
}

// Each entry ties a text to a function and to the readers that convert its arguments, in parameter
// order. The Python name is given only at the start of the text, so changing it there renames the
// method. `load` has no `$self` and its function ignores the first parameter, as no instance
// exists yet. New entries go before `kMethodsEnd`.
PyMethodDef kKnowledgeMethods[] = {
    method<"load(knowledge_dir)\n--\n\nOpen a knowledge store at `knowledge_dir`, or seed "
           "one from the pages\nalready there."
           "\n\nCreates the folder and its `pages/` when missing. Markdown files found\n"
           "anywhere under it are indexed; a `memory.jsonl` of older versions is\n"
           "moved into the page \"legacy-notes\" once.\n"
           "\n"
           "Args:\n"
           "    knowledge_dir: the store's folder.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: a folder cannot be created, listed or read (the\n"
           "        message names the path and the operating system's reason).",
           knowledge_load, Path>(),
    method<"clear($self)\n--\n\nRemove every page from the store."
           "\n\nRaises:\n"
           "    RuntimeError: a page file cannot be removed or the index written.",
           knowledge_clear>(),
    method<"get_index($self)\n--\n\nGet the index, which is injected into the agent "
           "prompt."
           "\n\nReturns:\n"
           "    One line per page, \"- **slug**: description\", cut to the index\n"
           "    limit with a note of how many pages were left out.",
           knowledge_get_index>(),
    method<"get_pages($self)\n--\n\nGet the page collection for reading and writing "
           "pages.",
           knowledge_get_pages>(),
    method<"get_index_char_limit($self)\n--\n\nGet the index size limit in force, 12 000 "
           "until it is changed.",
           knowledge_get_index_char_limit>(),
    method<"set_index_char_limit($self, count)\n--\n\nLimit how much of the index is "
           "injected into the prompt, in characters.\nNo write is ever refused for being "
           "too large."
           "\n\nArgs:\n"
           "    count: the limit, in characters.\n"
           "\n"
           "Raises:\n"
           "    OverflowError: the count is negative or too large.",
           knowledge_set_index_char_limit, Index>(),
    kMethodsEnd,
};

// ---- Pages ----

const StorePtr& pages_store(PyObject* self) {
  return value_of<PagesHandle>(self).store;
}

PyObject* pages_save(PyObject* self, PyObject* page_object) {
  // The page is copied while the lock is held, because the unlocked save must not read memory
  // owned by a Python object. Whatever the save does with its argument stays in this copy, and the
  // caller's Page is left as it was. The `Instance<page_type>` reader in the method table has
  // already checked the type.
  knowledge::Page page = value_of<knowledge::Page>(page_object);
  // Built before the lock is released, since it reads the handle out of `self`.
  knowledge::Pages pages(pages_store(self));
  std::expected<void, KnowledgeError> saved;
  {
    NoGil unlocked;
    saved = pages.save(page);
  }
  if (!saved) return raise_error(saved.error());
  Py_RETURN_NONE;
}

// The slug arrives as an owned `std::string`, already converted by the `Str` reader, so the
// unlocked section needs nothing from the Python argument.
PyObject* pages_remove(PyObject* self, std::string slug) {
  knowledge::Pages pages(pages_store(self));
  std::expected<void, KnowledgeError> removed;
  {
    NoGil unlocked;
    removed = pages.remove(slug);
  }
  if (!removed) return raise_error(removed.error());
  Py_RETURN_NONE;
}

PyObject* pages_get_page(PyObject* self, std::string slug) {
  knowledge::Pages pages(pages_store(self));
  // Starts out holding an empty page, which is never returned: the call below replaces it with
  // either the page read or an error.
  std::expected<knowledge::Page, KnowledgeError> page;
  {
    NoGil unlocked;
    page = pages.get_page(slug);
  }
  if (!page) return raise_error(page.error());
  return wrap_page(std::move(*page));
}

// One failure fails the whole call: Python gets either the full list or an exception, not the
// pages read up to that point.
PyObject* pages_get_all(PyObject* self, PyObject*) {
  knowledge::Pages pages(pages_store(self));
  std::expected<std::vector<knowledge::Page>, KnowledgeError> all;
  {
    NoGil unlocked;
    all = pages.get_all();
  }
  if (!all) return raise_error(all.error());
  // The lambda takes a non-const reference so that each page's strings are moved into its Python
  // object instead of copied. The vector holds only moved-from pages afterwards and must not be
  // used again.
  return list_of(*all, [](knowledge::Page& page) { return wrap_page(std::move(page)); });
}

PyObject* pages_repr(PyObject* self) {
  const std::string dir = pages_store(self)->directory().string();
  return new_str(fmt::format("Pages({})", text::debug_quote(dir)));
}

// The readers named after each function run before its body, so a wrong argument type is reported
// without reaching the store.
PyMethodDef kPagesMethods[] = {
    method<"save($self, page)\n--\n\nCreate or replace a page, and its entry in the index."
           "\n\nThe slug is normalized first: letters lowered, every run of other\n"
           "characters one \"-\", at most 60 bytes. A description, kind or tag with\n"
           "line breaks is stored on one line.\n"
           "\n"
           "Args:\n"
           "    page: a `Page`.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Slug must not be empty\", \"Description must not be\n"
           "        empty\", \"Content must not be empty\", or a file cannot be\n"
           "        written.",
           pages_save, Instance<page_type>>(),
    method<"remove($self, slug)\n--\n\nRemove one page and its entry in the index."
           "\n\nArgs:\n"
           "    slug: the page's slug, normalized as `save` does.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Page `slug` not found\", or a file cannot be\n"
           "        removed or the index written.",
           pages_remove, Str>(),
    method<"get_page($self, slug)\n--\n\nRead one page by its slug. Raises when there is "
           "none."
           "\n\nArgs:\n"
           "    slug: the page's slug, normalized as `save` does.\n"
           "\n"
           "Returns:\n"
           "    The page, read from its file.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Page `slug` not found\", or the file cannot be read.",
           pages_get_page, Str>(),
    method<"get_all($self)\n--\n\nGet every page in the store, in index order."
           "\n\nRaises:\n"
           "    RuntimeError: a page file cannot be read.",
           pages_get_all>(),
    kMethodsEnd,
};

// ---- Page ----

// Tags: None (or left out) for none, else a sequence of str; a single str is refused, since
// it would otherwise become one tag per character.
std::optional<std::vector<std::string>> read_tags(const Arg& arg, PyObject* o) {
  // The two kinds of empty result differ: an empty vector means a page without tags, while
  // `std::nullopt` means the conversion failed and a Python exception is set.
  std::vector<std::string> tags;
  // A null pointer stands for an argument that was left out. It must be tested first, as the
  // checks below dereference `o`.
  if (!o || o == Py_None) return tags;
  // This has to come before the sequence check, which a str would pass: "abc" would end up as the
  // tags "a", "b" and "c".
  if (PyUnicode_Check(o)) {
    raise_type_error(fmt::format("{}() argument '{}' must be a sequence of str, not a single str",
                                 arg.function, arg.name));
    return std::nullopt;
  }
  // Lists and tuples pass. Sets, dicts and generators are refused, because they cannot be read by
  // position.
  if (!PySequence_Check(o)) {
    raise_argument_type(arg, "a sequence of str or None", o);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(o);
  // A negative size means that the object's own `__len__` failed. Its exception is already set and
  // is passed on unchanged.
  if (n < 0) return std::nullopt;
  // The length is read once. If the sequence shrinks during the loop, the item lookup fails and
  // the call ends with that error; items added meanwhile are ignored.
  for (Py_ssize_t k = 0; k < n; ++k) {
    // `PySequence_GetItem` returns a new reference, which `Ref` takes over and drops at the end of
    // each round, on the early returns too.
    Ref item = Ref::steal(PySequence_GetItem(o, k));
    if (!item) return std::nullopt;
    // One bad item rejects the whole argument: `["a", 1]` raises and the tag "a" is discarded with
    // the local vector.
    if (!PyUnicode_Check(item.get())) {
      raise_type_error(fmt::format("{}() argument '{}' must hold only str, not {}", arg.function,
                                   arg.name, type_name(item.get())));
      return std::nullopt;
    }
    auto text = utf8(item.get());
    // Being a str is not enough, since the conversion to UTF-8 can itself fail, for instance on a
    // lone surrogate.
    if (!text) return std::nullopt;
    tags.push_back(std::move(*text));
  }
  return tags;
}

// Nothing is checked for being empty here, so `Page("", "", "")` can be constructed; the
// documented errors for empty fields come from `Pages.save`.
PyObject* page_construct(PyTypeObject* type, std::string slug, std::string description,
                         std::string content, std::optional<std::string> kind,
                         std::vector<std::string> tags) {
  knowledge::Page page;
  // When no kind is given, the default set by `knowledge::Page` itself stays. The "Knowledge" in
  // the constructor's signature text is documentation only, so the two must be kept in step.
  if (kind) page.kind = std::move(*kind);
  page.slug = std::move(slug);
  page.description = std::move(description);
  page.content = std::move(content);
  page.tags = std::move(tags);
  // Uses the type that was passed in, not `page_type()`, so the object gets the class that was
  // actually called.
  return wrap(type, std::move(page));
}

// Returns a reference into the Python object without checking its type. The getters keep the
// interpreter lock while they use it.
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
// Builds a fresh list on every call, so appending to the result does not change the page.
PyObject* page_get_tags(PyObject* self, PyObject*) {
  return list_of(page_of(self).tags, [](const std::string& tag) { return new_str(tag); });
}

// Shows the slug and kind only; the description, content and tags are left out, so a long body
// does not fill the output.
PyObject* page_repr(PyObject* self) {
  const auto& page = page_of(self);
  return new_str(fmt::format("Page(slug={}, kind={})", text::debug_quote(page.slug),
                             text::debug_quote(page.kind)));
}

// Getters only: with no setter in this table, Python code changes a page by constructing a new one
// and saving it under the same slug.
PyMethodDef kPageMethods[] = {
    method<"get_slug($self)\n--\n\n"
           "The slug, normalized once the page is saved or read.",
           page_get_slug>(),
    method<"get_kind($self)\n--\n\n"
           "The kind, \"Knowledge\" unless another was given.",
           page_get_kind>(),
    method<"get_description($self)\n--\n\n"
           "The one-line description shown in the index.",
           page_get_description>(),
    method<"get_content($self)\n--\n\n"
           "The markdown body.",
           page_get_content>(),
    method<"get_tags($self)\n--\n\n"
           "The tags, a new list.",
           page_get_tags>(),
    kMethodsEnd,
};

// The readers must follow the order of `page_construct`'s parameters after `type`, and the
// signature text must list the same order. Slug, description and content are all strings, so
// swapping two of them would still compile and silently mix up the fields.
constexpr Constructor kPageConstructor = constructor<
    "Page(slug, description, content, kind=\"Knowledge\", tags=None)\n--\n\nA "
    "`Page` is one thing an agent learned: a slug, a one-line description, a\n"
    "markdown body, and tags."
    "\n\nA page is a value; `Pages.save` stores it.\n"
    "\n"
    "Args:\n"
    "    slug: the page's name, normalized when it is saved.\n"
    "    description: one line for the index; must not be empty.\n"
    "    content: the markdown body; must not be empty.\n"
    "    kind: what kind of page it is. Default: \"Knowledge\".\n"
    "    tags: a sequence of `str`. Default: none.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `tags` is a single `str` or holds something else.",
    page_construct, Str, Str, Str, Maybe<Str>, Reads<read_tags, true>>();

}  // namespace

// The static spec is built on the first call and stays alive for the rest of the process. The
// module's registration table calls this function through a pointer and treats a null result as a
// failed import.
PyTypeObject* knowledge_type() {
  static const ClassSpec spec{"Knowledge",
                              "`Knowledge` allows agents to share insights or learnings, kept on "
                              "disk under\none directory."
                              "\n\nOpen one with `Knowledge.load`; pages live in "
                              "`pages/<slug>.md` with an\n"
                              "`index.md` beside them. Agents share a store through\n"
                              "`Agent.knowledge(store)`.",
                              kKnowledgeMethods, knowledge_repr, nullptr};
  return class_type<KnowledgeHandle>(spec);
}

// Pages has a type function of its own because `wrap_pages` needs the type as well as the module
// table.
PyTypeObject* pages_type() {
  static const ClassSpec spec{"Pages",
                              "The page collection of one store. Python holds a shared handle, "
                              "so it\noutlives the expression that produced it."
                              "\n\nGet it from `Knowledge.get_pages()`.",
                              kPagesMethods, pages_repr, nullptr};
  return class_type<PagesHandle>(spec);
}

// Unlike the other two classes, the stored value is the page itself and not a handle. The spec
// comes from the constructor object, which joins the argument readers with the method table and
// the repr.
PyTypeObject* page_type() {
  return class_type<knowledge::Page>(kPageConstructor.spec(kPageMethods, page_repr));
}

// The store must not be null: the methods dereference the handle without testing it.
// `knowledge_load` meets this by returning early on an error.
PyObject* wrap_knowledge(std::shared_ptr<knowledge::Knowledge> store) {
  return wrap(knowledge_type(), KnowledgeHandle{std::move(store)});
}

// Returns a shared handle, so the store stays open even if the Python object goes away while the
// caller uses it. For an object of another type the result is null, and this function sets no
// exception of its own for that. A Pages object also gives null, although it shares a store.
std::shared_ptr<knowledge::Knowledge> knowledge_of(PyObject* o) {
  PyTypeObject* type = knowledge_type();
  if (!is_a(o, type)) return nullptr;
  return value_of<KnowledgeHandle>(o).store;
}

}  // namespace tarnwick::py
