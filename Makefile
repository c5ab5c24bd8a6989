# make test:  install what is missing, build everything, run the C++ tests (ctest), then pytest.
# make demo:  build the Python module only, then run the demo (installing the local model first
#             when no model service is configured).
# make wheel: package the module built in $(WHEEL_BUILD) as a manylinux abi3 wheel in dist/.
# make dev, make test-one T=REGEX, make test-py K=EXPR: the edit-compile loop, in $(DEV_BUILD).
BUILD ?= build
# The folder the wheel's module comes from (make wheel).
WHEEL_BUILD ?= $(BUILD)
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
# The development build (CMAKE_BUILD_TYPE=Dev: everything at -Og -g1, no benchmarks or examples).
DEV_BUILD ?= $(BUILD)-dev
CLANGXX ?= clang++-19
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PYTHON ?= python3
comma := ,

.PHONY: all deps configure build module test test-cpp test-python test-asan test-tsan test-crash demo \
	demo-loopback bench bench-requests wheel test-wheel model test-real-model clean clang-core \
	clang-build fuzz api-docs dev test-one test-py

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The Python module and the core it links, nothing else (no tests, benchmarks or examples);
# each step line shows the time since the build began.
module: configure
	@echo "building the Python module _tarnwick: the core and the bindings only"
	NINJA_STATUS="[%f/%t, %es] " cmake --build $(BUILD) -j $(JOBS) --target _tarnwick

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

# The edit-compile loop. `make dev` builds the module and the C++ tests at -Og -g1;
# `make test-one T=REGEX` builds the C++ tests alone and runs those whose ctest name (Suite.Test)
# matches, each in a process of its own as `make test` runs them; `make test-py K=EXPR` builds
# the module and the programs the Python tests start, then runs `pytest -k EXPR` on it.
T ?= .
K ?=
$(DEV_BUILD)/build.ninja:
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Dev -DTARNWICK_BENCH=OFF \
	  -DTARNWICK_EXAMPLES=OFF $(CMAKE_FLAGS)

dev: deps $(DEV_BUILD)/build.ninja
	cmake --build $(DEV_BUILD) -j $(JOBS) --target _tarnwick tarnwick_tests

test-one: deps $(DEV_BUILD)/build.ninja
	cmake --build $(DEV_BUILD) -j $(JOBS) --target tarnwick_tests
	cd $(DEV_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -R '$(T)'

test-py: deps $(DEV_BUILD)/build.ninja
	cmake --build $(DEV_BUILD) -j $(JOBS) --target _tarnwick mock_model_server run_tool
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD) $(PYTHON) -m pytest -q tests/python $(if $(K),-k '$(K)')

# The C++ tests in a sanitized build folder of their own: only the core and its tests are
# built there. $(call sanitized_test,folder,sanitizers,environment,ctest arguments)
define sanitized_test
	cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=$(2) \
	  -DTARNWICK_MODULE=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_EXAMPLES=OFF
	cmake --build $(1) -j $(JOBS) --target tarnwick_tests
	cd $(1) && $(3) ctest --output-on-failure -j $(JOBS) --timeout 600 $(4)
endef

# AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(call sanitized_test,$(ASAN_BUILD),address$(comma)undefined,ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1,)


# The runtime and Tessary tests under ThreadSanitizer. The suppressions name only Boost.Asio's
# fenced reference counts, which ThreadSanitizer cannot follow.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DTARNWICK_TSAN=ON -DTARNWICK_MODULE=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tarnwick_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 600

# Forty kills of agents at random moments (make test runs a handful): every acknowledged result
# survives, nothing is worked twice, nothing is torn.
test-crash: build
	cd $(BUILD) && TARNWICK_CRASH_TRIALS=40 ./tarnwick_tests --gtest_filter='CrashAgentsTest.*'

# The core compiled by clang (CI): -O0 without debug information, so only the compiling
# costs time; nothing is linked or run.
clang-core:
	@bash scripts/install-deps clang
	cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" -DTARNWICK_MODULE=OFF -DTARNWICK_TESTS=OFF \
	  -DTARNWICK_BENCH=OFF -DTARNWICK_EXAMPLES=OFF
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target tarnwick_core

# The core, the module and the tests built by clang, in a folder of their own.
clang-build:
	@bash scripts/install-deps clang
	cmake -S . -B $(CLANG_BUILD)-all -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" -DTARNWICK_BENCH=OFF -DTARNWICK_EXAMPLES=OFF
	cmake --build $(CLANG_BUILD)-all -j $(JOBS)

# The fuzz targets of fuzz/ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), each run
# for FUZZ_SECONDS on its seeds (fuzz/seeds/NAME) and the corpus it grew before
# ($(FUZZ_BUILD)/corpus/NAME). Never part of `make test` or CI. A finding stops the run and
# leaves its input as crash-*, leak-* or timeout-* in the current folder.
fuzz:
	@bash scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON -DTARNWICK_SANITIZE=address,undefined \
	  -DTARNWICK_MODULE=OFF -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_EXAMPLES=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@for target in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  name=$$(basename $$target); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  ASAN_OPTIONS=detect_leaks=1 $$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=4096 -print_final_stats=1 $(FUZZ_BUILD)/corpus/$$name fuzz/seeds/$$name \
	    || exit 1; \
	done

# The loopback demos: a scripted agent, the clients, and the real agent loop on the loopback
# model service (a retry and a tool call); no model, fast and deterministic.
demo-loopback: build
	$(BUILD)/demo
	$(BUILD)/providers_demo
	$(BUILD)/loop_demo

# The demo on a real model (examples/demo.py, through the module): the service the environment
# names, else the local model, which it installs on first use (see `model`). It needs the
# module alone.
demo: module
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) examples/demo.py --build $(BUILD)

# The local model service (llama.cpp's server on SmolLM2-135M), built on first use (about 16
# minutes on 2 cores; LLAMA_CPP_BUILD_JOBS caps its compile jobs), quick afterwards. Never part
# of `make test` or CI.
model: deps
	bash scripts/install-model $(BUILD)

# Tests against the local model: C++ tests named RealModel* (skipped elsewhere, as they find no
# TARNWICK_LOCAL_MODEL_URL) with one server up, then the pytest files of tests/real_model.
test-real-model: build model
	$(PYTHON) scripts/local_model.py --build $(BUILD) run -- \
	  ctest --test-dir $(BUILD) -R '^RealModel' --output-on-failure --timeout 600
	TARNWICK_BUILD=$(CURDIR)/$(BUILD) PYTHONPATH=$(CURDIR)/$(BUILD) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/real_model

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# The cost of one model request through the Python API (bench/requests_bench.py: CPU per
# request, p50, requests/s; 1 and 100 agents, both protocols, tmpfs and ext4), e.g.
# BENCH_ARGS="--rounds 5 --cpus 2,4,8".
BENCH_ARGS ?=
bench-requests: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/requests_bench.py $(BENCH_ARGS)

# The API reference, docs/api.md, rewritten from the stubs and the module's docstrings; fails
# when that changed the file, so commit it. `make test` checks it too (test_api_reference.py).
api-docs: module
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) scripts/api_reference.py

# The manylinux wheel users install (scripts/make_wheel.py): the module of $(WHEEL_BUILD),
# packed by scikit-build-core in that folder with the options `make build` gives it (so nothing
# is compiled again), its debug information split off into dist/, then its libraries bundled by
# auditwheel.
wheel: build
	@bash scripts/install-deps wheel
	rm -rf $(WHEEL_BUILD)/wheel/raw
	$(PYTHON) -m pip wheel -q --no-deps --no-build-isolation -w $(WHEEL_BUILD)/wheel/raw \
	  -C build-dir=$(WHEEL_BUILD) -C cmake.build-type=RelWithDebInfo -C install.strip=false \
	  -C cmake.define.TARNWICK_TESTS=ON -C cmake.define.TARNWICK_BENCH=ON \
	  -C cmake.define.TARNWICK_EXAMPLES=ON .
	rm -f dist/tarnwick-*.whl dist/_tarnwick.*.debug
	$(PYTHON) scripts/make_wheel.py $(WHEEL_BUILD)/wheel/raw/tarnwick-*.whl \
	  --work $(WHEEL_BUILD)/wheel --dist dist

# The wheel installed into a minimal Debian 13 root file system, where nothing but Python is
# present (built by debootstrap once per machine under ~/.cache/tarnwick: about 2 minutes and
# 270 MB), and the smoke program and the README's example run there (tests/wheel/).
test-wheel: wheel
	$(PYTHON) tests/wheel/installed_elsewhere.py dist/tarnwick-*.whl \
	  $(BUILD)/tests/tools/mock_model_server

clean:
	rm -rf $(BUILD) $(DEV_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(CLANG_BUILD) $(CLANG_BUILD)-all $(FUZZ_BUILD) dist
