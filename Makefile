# Entry points: `make demo` installs, builds and encodes a generated clip;
# `make test` runs every test (release build and sanitizer build).
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
DEPS   = $(shell tools/deps.sh --prefix 2>/dev/null)
MEDIA  = $(shell tools/deps.sh --media 2>/dev/null)
AVS    = $(shell tools/deps.sh --avs 2>/dev/null)
CMAKE_COMMON = -G Ninja -DOVRA_WERROR=ON -DOVRA_DEPS_PREFIX="$(DEPS)" -DOVRA_MEDIA_DIR="$(MEDIA)" \
    -DOVRA_AVS_PREFIX="$(AVS)"

.PHONY: all deps build build-asan build-tsan demo test test-release test-asan test-tsan random-options bench fuzz install clean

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

# Random option combinations on natural clips through both decoders (CI runs
# a fixed few): SEEDS cases from seed FIRST, JOBS at a time; SHRINK=1 pares
# the first failure of each kind down to its fewest options.
SEEDS ?= 200
FIRST ?= 1000
SHRINK ?= 0
random-options: build
	@OVRA_RANDOM_SEEDS=$(SEEDS) OVRA_RANDOM_FIRST=$(FIRST) OVRA_RANDOM_JOBS=$(JOBS) OVRA_RANDOM_SHRINK=$(SHRINK) \
	    build/tests/ovra_tests --gtest_filter='RandomOptionsRun.*' --gtest_brief=1

# libFuzzer targets of the front end's readers, each run for FUZZ_SECONDS.
# The option parser keeps the texts it duplicates for the whole run, so its
# target runs without leak detection.
FUZZ_SECONDS ?= 25
fuzz: deps
	@cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@set -e; for t in fuzz_y4m fuzz_qpfile fuzz_options fuzz_timecode; do \
	    mkdir -p build-fuzz/corpus/$$t; \
	    echo "== $$t ($(FUZZ_SECONDS) s)"; \
	    leaks=1; [ $$t = fuzz_options ] && leaks=0; \
	    ASAN_OPTIONS=detect_leaks=$$leaks build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	        -rss_limit_mb=2048 -close_fd_mask=3 -detect_leaks=$$leaks -print_final_stats=1 \
	        -artifact_prefix=build-fuzz/$$t- build-fuzz/corpus/$$t tests/fuzz/corpus/$$t \
	        > build-fuzz/$$t.log 2>&1 || { tail -40 build-fuzz/$$t.log; exit 1; }; \
	    grep -E '^stat::number_of_executed_units' build-fuzz/$$t.log; \
	done

# Installs the header, both libraries, the program and ovra.pc under PREFIX.
PREFIX ?= /usr/local
install: build
	@cmake --install build --prefix "$(PREFIX)"

bench: build
	@for b in build/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan
