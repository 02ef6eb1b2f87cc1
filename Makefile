# Entry points: make demo (the main job), make test (the test suite), make bench (benchmarks,
# optimised), make asan / make tsan (test suite under sanitizers). Each installs what is missing.
JOBS ?= 2
BUILD ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DDRUVEL_WERROR=ON
endif

.PHONY: deps demo test bench asan tsan clean

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

.PHONY: build
build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	$(BUILD)/druvel_demo

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

bench: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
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
