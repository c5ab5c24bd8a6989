"""Knowledge, Pages and Page: the store's texts, values and sharing."""
import gc
import os
import threading

import pytest

from _tarnwick import Knowledge, Page, Pages


@pytest.fixture
def store(tmp_path):
    return Knowledge.load(str(tmp_path / "kb"))


def test_page_defaults_and_accessors():
    p = Page("My Page", "d", "body")
    assert (p.get_slug(), p.get_kind(), p.get_description(), p.get_content()) == (
        "My Page", "Knowledge", "d", "body")
    assert p.get_tags() == [] and p.get_tags() is not p.get_tags()
    q = Page(slug="s", description="", content="", kind="Note", tags=("x", "y"))
    assert q.get_kind() == "Note" and q.get_tags() == ["x", "y"]
    assert Page("s", "d", "c", tags=None).get_tags() == []


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda: Page("s", "d", "c", tags="xy"), TypeError, "single str"),
        (lambda: Page("s", "d", "c", tags=["x", 1]), TypeError, "only str, not int"),
        (lambda: Page("s", "d", "c", tags=3), TypeError, "'tags'"),
        (lambda: Page("s", "d", "c", kind=None), TypeError, "'kind'"),
        (lambda: Page(1, "d", "c"), TypeError, "'slug'"),
        (lambda: Page("s", "d"), TypeError, "'content'"),
    ],
)
def test_page_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize(
    "slug,kind,shown",
    [
        ('a"b', "Note", r'Page(slug="a\"b", kind="Note")'),
        ("a\\b\n\t\0", "Knowledge", r'Page(slug="a\\b\n\t\0", kind="Knowledge")'),
        ("\x07", "k", r'Page(slug="\u{7}", kind="k")'),
    ],
)
def test_page_repr_quotes(slug, kind, shown):
    assert repr(Page(slug, "d", "c", kind=kind)) == shown


def test_save_then_read_back_normalised(store):
    pages = store.get_pages()
    assert isinstance(pages, Pages) and pages.get_all() == []
    assert pages.save(Page("My Page", "d", "body")) is None
    for slug in ("My Page", "my-page"):
        p = pages.get_page(slug)
        assert (p.get_slug(), p.get_kind(), p.get_description(), p.get_content(),
                p.get_tags()) == ("my-page", "Knowledge", "d", "body\n", [])
    assert "**my-page**: d" in store.get_index()
    pages.save(Page("second", " two ", "x", kind=" Note ", tags=["a", "b"]))
    all_pages = pages.get_all()
    assert [p.get_slug() for p in all_pages] == ["my-page", "second"]
    assert (all_pages[1].get_description(), all_pages[1].get_kind(),
            all_pages[1].get_tags()) == ("two", "Note", ["a", "b"])


@pytest.mark.parametrize(
    "page,text",
    [
        (Page("s", "", "c"), "Description must not be empty"),
        (Page("?!", "d", "c"), "Slug must not be empty"),
    ],
)
def test_save_refusals(store, page, text):
    with pytest.raises(RuntimeError, match=text):
        store.get_pages().save(page)
    assert store.get_pages().get_all() == []


def test_missing_pages_and_wrong_types(store):
    pages = store.get_pages()
    with pytest.raises(RuntimeError, match="^Page `no-such-page` not found$"):
        pages.get_page("No Such Page")
    with pytest.raises(RuntimeError, match="^Page `gone` not found$"):
        pages.remove("gone")
    with pytest.raises(TypeError, match="'page'"):
        pages.save({"slug": "x"})
    with pytest.raises(TypeError, match="'slug'"):
        pages.get_page(3)


def test_remove_and_clear(store, tmp_path):
    pages = store.get_pages()
    for n in range(3):
        pages.save(Page(f"p{n}", "d", "c"))
    pages.remove("p1")
    assert [p.get_slug() for p in pages.get_all()] == ["p0", "p2"]
    assert not (tmp_path / "kb" / "pages" / "p1.md").exists()
    assert store.clear() is None
    assert pages.get_all() == [] and store.get_index() == ""
    assert os.listdir(tmp_path / "kb" / "pages") == []


def test_index_char_limit(store):
    assert store.get_index_char_limit() == 12000
    assert store.set_index_char_limit(100) is store
    assert store.get_index_char_limit() == 100

    class Index:
        def __index__(self):
            return 7

    assert store.set_index_char_limit(Index()).get_index_char_limit() == 7
    store.set_index_char_limit(2**64 - 1)
    with pytest.raises(OverflowError):
        store.set_index_char_limit(-1)
    with pytest.raises(OverflowError):
        store.set_index_char_limit(2**64)
    with pytest.raises(TypeError, match="'count'"):
        store.set_index_char_limit("100")
    with pytest.raises(TypeError, match="'count'"):
        store.set_index_char_limit(1.5)
    assert store.get_index_char_limit() == 2**64 - 1


def test_index_is_cut_to_the_limit(store):
    pages = store.get_pages()
    for n in range(20):
        pages.save(Page(f"page-{n:02}", "a description of some length", "c"))
    full = store.get_index()
    store.set_index_char_limit(200)
    cut = store.get_index()
    assert len(cut) < len(full) and "page-00" in cut and "page-19" not in cut


def test_pages_outlive_the_store_object_and_loads_are_independent(tmp_path):
    pages = Knowledge.load(str(tmp_path / "kb")).get_pages()
    gc.collect()
    pages.save(Page("kept", "d", "c"))
    assert pages.get_page("kept").get_content() == "c\n"
    other = Knowledge.load(str(tmp_path / "kb"))
    other.set_index_char_limit(5)
    assert [p.get_slug() for p in other.get_pages().get_all()] == ["kept"]
    again = Knowledge.load(str(tmp_path / "kb"))
    assert again.get_index_char_limit() == 12000


def test_load_refusals(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(RuntimeError, match=r"os error \d+"):
        Knowledge.load(str(f))
    with pytest.raises(ValueError, match="embedded null character"):
        Knowledge.load(str(tmp_path / "a\0b"))
    assert not (tmp_path / "a").exists()
    with pytest.raises(TypeError, match="'knowledge_dir'"):
        Knowledge.load(None)


def test_store_opens_pages_already_there(tmp_path):
    d = tmp_path / "seeded"
    d.mkdir()
    (d / "notes.md").write_text("# Notes heading\nbody\n")
    k = Knowledge.load(str(d))
    assert [p.get_slug() for p in k.get_pages().get_all()] == ["notes"]
    assert "Notes heading" in k.get_index()
    assert repr(k).startswith("Knowledge(") and repr(k.get_pages()).startswith("Pages(")


def test_writes_from_threads_release_the_interpreter(store):
    pages = store.get_pages()
    errors = []

    def writer(n):
        try:
            for k in range(20):
                pages.save(Page(f"t{n}-{k}", "d", "c"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and len(pages.get_all()) == 80


def test_no_constructor():
    for cls in (Knowledge, Pages):
        with pytest.raises(TypeError):
            cls()
