#!/usr/bin/env python3
"""Schema::validate against jsonschema_rs on the same schema and documents (about 1 KB and
100 KB), in alternating rounds so both see the same machine.

jsonschema_rs is not a dependency of the project; install it in a virtual environment of its
own and run this script with that environment's Python:

    python3 -m venv /tmp/schema-bench && /tmp/schema-bench/bin/pip install jsonschema-rs
    /tmp/schema-bench/bin/python bench/schema_against_jsonschema_rs.py --build build

The documents are written to a temporary folder that the C++ benchmark (bench_schema_bench,
BM_ValidateDocument) reads through TARNWICK_SCHEMA_DOCS. `Schema.validate` from Python is timed
in a child process importing the module of the build folder, and of `--before` too when given
(another build folder, for a before/after in the same run). Figures: microseconds per
validation of each, and jsonschema_rs's time over ours (above 1: ours is faster).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import timeit

SCHEMA = {
    "type": "object",
    "required": ["title", "findings"],
    "additionalProperties": False,
    "properties": {
        "title": {"type": "string", "minLength": 1},
        "score": {"type": "number", "minimum": 0, "maximum": 100},
        "findings": {
            "type": "array",
            "items": {
                "type": "object",
                "required": ["id", "path", "line", "severity", "message"],
                "additionalProperties": False,
                "properties": {
                    "id": {"type": "integer", "minimum": 1},
                    "path": {"type": "string", "pattern": "^[a-z0-9_/.]+$"},
                    "line": {"type": "integer", "minimum": 1},
                    "severity": {"enum": ["low", "medium", "high"]},
                    "message": {"type": "string", "maxLength": 200},
                    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 8},
                    "fixed": {"type": "boolean"},
                },
            },
        },
    },
}


def report(findings):
    """The same document the C++ benchmark builds when given none."""
    severities = ["low", "medium", "high"]
    return {
        "title": "weekly review",
        "score": 87.5,
        "findings": [
            {
                "id": i + 1,
                "path": f"src/module_{i % 37}/file.cpp",
                "line": 10 + i,
                "severity": severities[i % 3],
                "message": "value is read before it is set on one path",
                "tags": ["init", "flow"],
                "fixed": bool(i % 2),
            }
            for i in range(findings)
        ],
    }


def time_jsonschema_rs(schema, doc):
    import jsonschema_rs

    validator = jsonschema_rs.validator_for(schema)
    if not validator.is_valid(doc):
        sys.exit("jsonschema_rs rejects the document")
    timer = timeit.Timer(lambda: validator.is_valid(doc))
    number, _ = timer.autorange()
    best = min(timer.repeat(repeat=5, number=number))
    return best / number * 1e6


PYTHON_TIMER = """
import json, sys, timeit
import _tarnwick
schema = _tarnwick.Schema(json.loads(open(sys.argv[1]).read()))
for path in sys.argv[2:]:
    doc = json.loads(open(path).read())
    schema.validate(doc)
    timer = timeit.Timer(lambda: schema.validate(doc))
    number, _ = timer.autorange()
    print(min(timer.repeat(repeat=5, number=number)) / number * 1e6)
"""


def time_python(build, docs_dir, names):
    out = subprocess.run(
        [sys.executable, "-c", PYTHON_TIMER, str(docs_dir / "schema.json")]
        + [str(docs_dir / f"{name}.json") for name in names],
        env={**os.environ, "PYTHONPATH": str(pathlib.Path(build).resolve())},
        check=True, capture_output=True, text=True).stdout.split()
    return dict(zip(names, map(float, out)))


def time_ours(bench, docs_dir):
    out = subprocess.run(
        [str(bench), "--benchmark_filter=BM_ValidateDocument", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        env={**os.environ, "TARNWICK_SCHEMA_DOCS": str(docs_dir)},
        check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        arg = b["run_name"].split("/")[-1]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        figures["doc_100k" if arg == "1" else "doc_1k"] = b["real_time"] * scale
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", help="another build folder whose Python module is timed too")
    args = parser.parse_args()
    bench = pathlib.Path(args.build) / "bench_schema_bench"
    builds = {"python": args.build}
    if args.before:
        builds["python before"] = args.before
    with tempfile.TemporaryDirectory() as tmp:
        docs = pathlib.Path(tmp)
        (docs / "schema.json").write_text(json.dumps(SCHEMA))
        documents = {"doc_1k": report(6), "doc_100k": report(680)}
        for name, doc in documents.items():
            (docs / f"{name}.json").write_text(json.dumps(doc, separators=(",", ":")))
        ours = {k: [] for k in documents}
        theirs = {k: [] for k in documents}
        python = {b: {k: [] for k in documents} for b in builds}
        for _ in range(args.rounds):
            for name, micros in time_ours(bench, docs).items():
                ours[name].append(micros)
            for label, build in builds.items():
                for name, micros in time_python(build, docs, list(documents)).items():
                    python[label][name].append(micros)
            for name, doc in documents.items():
                theirs[name].append(time_jsonschema_rs(SCHEMA, doc))

        def median(xs):
            return sorted(xs)[len(xs) // 2]

        for name in documents:
            size = (docs / f"{name}.json").stat().st_size
            a = median(ours[name])
            b = median(theirs[name])
            print(f"{name} ({size} bytes): Schema::validate {a:.2f} us, "
                  f"jsonschema_rs {b:.2f} us, jsonschema_rs / ours = {b / a:.2f}")
            for label in builds:
                p = median(python[label][name])
                print(f"    Schema.validate ({label}) {p:.2f} us, jsonschema_rs / it = {b / p:.2f}")


if __name__ == "__main__":
    main()
