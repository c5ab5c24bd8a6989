# make test: install what is missing, build everything, run the C++ tests (ctest), then pytest.
# make demo: build and run the demo.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-cpp test-python test-asan test-tsan demo bench wheel clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD) python3 -m pytest -q tests/python

test: test-cpp test-python

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTARNWICK_SANITIZE=ON -DTARNWICK_MODULE=OFF -DTARNWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target tarnwick_tests
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 600

# The runtime and Tessary tests under ThreadSanitizer. The suppressions name only Boost.Asio's
# fenced reference counts, which ThreadSanitizer cannot follow.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DTARNWICK_TSAN=ON -DTARNWICK_MODULE=OFF -DTARNWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tarnwick_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	$(BUILD)/demo

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2s; done

wheel: deps
	python3 -m pip wheel --no-deps -w dist .

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) dist
