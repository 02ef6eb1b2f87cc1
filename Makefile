# Commands: `make` or `make help` lists them. Each installs the Debian packages that are missing
# and builds only what it runs.
JOBS ?= 2
BUILD ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DDRUVEL_WERROR=ON
endif

FUZZ_SECONDS ?= 60
FUZZ_TARGETS = control_requests volume_requests registry_values bitmap_file_info persisted_image
SECONDS ?= 60

.PHONY: help deps demo tools test bench asan tsan sweep soak fuzz fuzz-build fuzz-replay windows clean

help:
	@echo "make demo    build the demo and run it (DEMO_ARGS=\"--keep DIR\" keeps its machine; DEMO_ARGS=--help)"
	@echo "make tools   optimised build of the programs in build-tools/: druvel-machine and its nbdkit plugin, druvel-agent, druvel-agent-cycle, druvel_demo, druvel_reg, druvel_ntfs_extents"
	@echo "make test    build everything and run the test suite (ctest; one test: see README)"
	@echo "make bench   optimised build of the benchmarks only, then run them and print the ratio lines"
	@echo "make asan    test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)"
	@echo "make tsan    concurrency tests under ThreadSanitizer (build-tsan/)"
	@echo "make sweep   every point of the whole-scenario fault sweeps (make test runs a sample)"
	@echo "make soak    writers, backup cycles, shadow copies, added volumes, low-resource faults, then block clients killed mid-I/O, for SECONDS=$(SECONDS) each"
	@echo "make fuzz    each libFuzzer target for FUZZ_SECONDS=$(FUZZ_SECONDS) (clang build in build-fuzz/)"
	@echo "make fuzz-replay   every fuzz corpus file once through its target, as CI does"
	@echo "make windows the Windows x64 driver, test-signed, in build-windows/package (sys, inf, catalog)"
	@echo "make clean   remove the build folders"
	@echo "Variables: JOBS=$(JOBS) parallel jobs, CMAKE_FLAGS for the first configure, CI=true for -Werror"

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

.PHONY: build
build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

DEMO_ARGS ?=
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target druvel_demo
	$(BUILD)/druvel_demo $(DEMO_ARGS)

# The programs, optimised (a debug build runs them 2 to 4 times slower), without tests or benchmarks.
tools: deps
	cmake -S . -B build-tools -DCMAKE_BUILD_TYPE=Release -DDRUVEL_BUILD_TESTS=OFF -DDRUVEL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tools -j$(JOBS)

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

bench: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDRUVEL_BUILD_TESTS=OFF -DDRUVEL_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j$(JOBS)
	@for b in build-release/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDRUVEL_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest -j$(JOBS) --output-on-failure

# The concurrency tests (names containing "Concurrency") under ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DDRUVEL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j$(JOBS) --output-on-failure -R Concurrency

# The fault sweeps with every point (make test runs a sample of each family).
sweep: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target test_scenario
	cd $(BUILD) && DRUVEL_SWEEP=full ./test_scenario --gtest_filter='FaultSweep*'

# Writers, backup cycles, shadow copies, added volumes and low-resource faults for SECONDS; the seed
# is printed (druvel_soak SECONDS SEED replays a run). Then block clients of a served machine killed
# in the middle of their reads and writes, for SECONDS more.
soak: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target druvel_soak test_service
	$(BUILD)/druvel_soak $(SECONDS)
	DRUVEL_CLIENT_KILL_SECONDS=$(SECONDS) $(BUILD)/test_service --gtest_filter='ClientKillTest.*'

# Fuzz targets, built with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz. A run adds what it finds to build-fuzz/corpus/NAME; the seeds in fuzz/corpus/NAME
# are read, never written. Each target checks the driver's pool after every input, so libFuzzer's
# own per-input leak scan (three quarters of the run time) is off.
fuzz-build: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DDRUVEL_BUILD_FUZZ=ON \
	  -DDRUVEL_BUILD_TESTS=OFF -DDRUVEL_BUILD_BENCH=OFF -DDRUVEL_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS)

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -detect_leaks=0 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Every corpus file run once through its target.
fuzz-replay: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$t: corpus replay"; \
	  build-fuzz/fuzz_$$t -runs=0 -detect_leaks=0 fuzz/corpus/$$t || exit 1; \
	done

# The driver for Windows x64 (clang in MSVC mode, mingw-w64's kernel headers, the framework's
# published headers in third_party/), its fidelity check and its test-signed package.
windows: deps
	windows/build.sh build-windows $(JOBS)

clean:
	rm -rf build build-release build-tools build-asan build-tsan build-fuzz build-windows
