# make test: install what is missing, build, run every test; then the same again under
#            AddressSanitizer and UndefinedBehaviorSanitizer, and under ThreadSanitizer.
#            Then the lock annotations are checked by a clang build, and every fuzz target
#            runs briefly.
# make run:  build and start the job queue server with development defaults.
BUILD     ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
TSA_BUILD ?= build-tsa
FUZZ_SECONDS ?= 10
JOBS      ?= $(shell nproc)

.PHONY: all deps build build-san build-tsan build-tsa build-fuzz test test-fast test-san test-tsan test-tsa \
        test-fuzz run bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON

$(SAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_WERROR=ON \
	  -DQUARN_SANITIZE=ON -DQUARN_BENCH=OFF

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
	  -DQUARN_TSAN=ON -DQUARN_BENCH=OFF

# Libraries and programs only: the annotations live there, and clang checks them as it compiles.
$(TSA_BUILD)/build.ninja: | deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUARN_THREAD_SAFETY=ON -DQUARN_TESTS=OFF -DQUARN_BENCH=OFF

$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF -DQUARN_BENCH=OFF

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-san: $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-fast: build
	scripts/run-tests $(BUILD)

test-san: build-san
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/run-tests $(SAN_BUILD)

build-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)

build-tsa: $(TSA_BUILD)/build.ninja
	cmake --build $(TSA_BUILD) -j $(JOBS)

build-fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 scripts/run-tests $(TSAN_BUILD)

test-tsa: build-tsa

test-fuzz: build-fuzz
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: test-fast test-san test-tsan test-tsa test-fuzz

run: build
	scripts/run-workq $(BUILD)

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(TSA_BUILD) $(FUZZ_BUILD)
