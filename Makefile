# Commands: `make` or `make help` lists them. Each installs the Debian packages that are missing
# and builds only what it runs.
JOBS ?= 2
BUILD ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DDRUVEL_WERROR=ON
endif

.PHONY: help deps demo test bench asan tsan clean

help:
	@echo "make demo    build the demo and run it (DEMO_ARGS=\"--keep DIR\" keeps its machine; DEMO_ARGS=--help)"
	@echo "make test    build everything and run the test suite (ctest; one test: see README)"
	@echo "make bench   optimised build of the benchmarks only, then run them and print the ratio lines"
	@echo "make asan    test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)"
	@echo "make tsan    concurrency tests under ThreadSanitizer (build-tsan/)"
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

clean:
	rm -rf build build-release build-asan build-tsan
