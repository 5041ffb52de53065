# The words of the README: `make run` and `make test`, plus `make run-recorder`, `make bench`, `make sanitize`,
# `make tsan` and `make fuzz`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on their peers (simulated hubs, the real programs) more than they compute:
# running more of them than there are cores halves the run on two cores. With four more
# than the cores, two cores were still idle a quarter of the time (481 s); with eight more
# they were not (390 s).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 8 )))
CMAKE_FLAGS ?=
RUN_ARGS ?=

.PHONY: all deps configure build run run-recorder test bench sanitize tsan fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the API service in the console; Ctrl-C stops it.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target QuendariumApiService
	$(BUILD_DIR)/binaries/api-service/QuendariumApiService $(RUN_ARGS)

# Starts the recorder in the console; Ctrl-C stops it.
run-recorder: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target QuendariumRecorderService
	$(BUILD_DIR)/binaries/recorder-service/QuendariumRecorderService $(RUN_ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@set -e; for b in $(BUILD_DIR)/bench/bench-*; do echo "== $$b"; $$b; done

# Tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DQDRM_SANITIZE=address -DQDRM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# Tests under ThreadSanitizer; the suppressions cover only umockdev and GLib, whose futex locks it cannot see.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DQDRM_SANITIZE=thread -DQDRM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/linuxusb/tsan-suppressions.txt" ctest --output-on-failure -j $(JOBS)

# Every fuzz target built with clang and libFuzzer (ASan, UBSan), each run FUZZ_SECONDS (default 30).
fuzz:
	scripts/install-deps --fuzz
	scripts/run-fuzz

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
