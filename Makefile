# Entry points: `make demo` installs, builds and encodes a generated clip;
# `make test` runs every test (release build and sanitizer build).
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
DEPS   = $(shell tools/deps.sh --prefix 2>/dev/null)
CMAKE_COMMON = -G Ninja -DOVRA_WERROR=ON -DOVRA_DEPS_PREFIX="$(DEPS)"

.PHONY: all deps build build-asan build-tsan demo test test-release test-asan test-tsan bench clean

all: build

deps:
	@tools/deps.sh >/dev/null

build: deps
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DOVRA_SANITIZE=address,undefined -DOVRA_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DOVRA_SANITIZE=thread -DOVRA_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target ovra_tests

demo: build
	@tools/demo.sh build

test-release: build
	@cd build && ctest -j $(JOBS) --output-on-failure --timeout 900

test-asan: build-asan
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest -j $(JOBS) --output-on-failure --timeout 1800

test-tsan: build-tsan
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
	    ctest -j $(JOBS) --output-on-failure --timeout 1800 -R '^Thread'

test: test-release test-asan test-tsan

bench: build
	@for b in build/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan
