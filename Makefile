# Entry points for people and CI. Every target installs what is missing first.
.PHONY: all deps build demo test tsan fuzz bench clean

JOBS ?= $(shell nproc)
BUILD ?= build
FUZZ_SECONDS ?= 60
SITE ?= demo-site

all: build

deps:
	@./scripts/bootstrap

# Tests and the demo share one build, with AddressSanitizer and
# UndefinedBehaviorSanitizer on: any report fails the run.
$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVB_SANITIZE=ON >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

# The demo site on a scratch copy, with a private broker and the test
# command server; Ctrl-C stops all of it. SITE picks the folder of
# examples/ (make demo SITE=dc-microgrid-site: the DC microgrid site).
# The demo runs an optimised build of its own, without the sanitizers.
# The console shows the business log and the errors; make demo V=1 shows
# the daemon's whole output.
DEMO_BUILD ?= build-demo
$(DEMO_BUILD)/build.ninja: | deps
	@cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVB_TESTS=OFF >/dev/null

demo: deps $(DEMO_BUILD)/build.ninja
	@cmake --build $(DEMO_BUILD) -j $(JOBS) --target vantor_bridge
	@$(DEMO_BUILD)/vantor_bridge -v
	@./scripts/demo $(if $(V),-v) $(DEMO_BUILD) $(SITE)

# CTEST_JOBS: tests run side by side (JOBS unless given).
CTEST_JOBS ?= $(JOBS)
test: build
	@cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS) --timeout 600

# The threaded tests under ThreadSanitizer.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVB_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -E integration

# Every libFuzzer target for FUZZ_SECONDS on its corpus.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVB_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@./scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON -DVB_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) build-tsan build-fuzz build-bench
