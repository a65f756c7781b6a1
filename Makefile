# Brevane: build, test, demo and benchmark.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all lib test test-cpp test-sanitize demo bench clean

all: lib

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

lib: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: lib
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; any report fails the run.
test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANE_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

test: test-cpp test-sanitize

clean:
	rm -rf $(BUILD) build-*

# Benchmarks (timings live here, never in the tests).
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBREVANE_TESTS=OFF -DBREVANE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	./build-bench/brevane_bench
