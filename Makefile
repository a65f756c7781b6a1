# Brevane: build, test, demo and benchmark.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all lib test test-cpp demo bench clean

all: lib

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

lib: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: lib
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-cpp

clean:
	rm -rf $(BUILD) build-*

# Benchmarks (timings live here, never in the tests).
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBREVANE_TESTS=OFF -DBREVANE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	./build-bench/brevane_bench
