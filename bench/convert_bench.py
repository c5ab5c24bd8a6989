"""Value conversion against the json module on a 1 MB mixed document.

value_to_py (Event.get_data) against json.loads of the document's text, and py_to_value
(Event.data) against json.dumps of it. Prints the median of repeated runs and the ratios;
below 1.0 means the conversion is faster.

    PYTHONPATH=build python3 bench/convert_bench.py
"""
import json
import random
import statistics
import time

from _tarnwick import Event


def document(target_bytes=1_000_000):
    rnd = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "épsilon", "zeta", "\u65e5\u672c"]
    items = []
    while len(json.dumps(items)) < target_bytes:
        items.append({
            "id": rnd.randrange(10**9),
            "name": " ".join(rnd.choice(words) for _ in range(4)),
            "score": rnd.random() * 100,
            "ok": rnd.random() < 0.5,
            "tags": [rnd.choice(words) for _ in range(3)],
            "nested": {"depth": [1, [2, [3, None]]], "neg": -rnd.randrange(10**6)},
        })
    return {"items": items, "count": len(items)}


def median_seconds(fn, repeat=15):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    doc = document()
    text = json.dumps(doc)
    event = Event("bench").data(doc)
    loads = median_seconds(lambda: json.loads(text))
    to_py = median_seconds(event.get_data)
    dumps = median_seconds(lambda: json.dumps(doc))
    to_value = median_seconds(lambda: Event("bench").data(doc))
    print(f"document: {len(text)} bytes")
    print(f"json.loads   {loads * 1e3:8.2f} ms   value_to_py {to_py * 1e3:8.2f} ms   ratio {to_py / loads:.2f}")
    print(f"json.dumps   {dumps * 1e3:8.2f} ms   py_to_value {to_value * 1e3:8.2f} ms   ratio {to_value / dumps:.2f}")


if __name__ == "__main__":
    main()
