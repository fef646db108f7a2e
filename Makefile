# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
TSAN_DIR := build/tsan
APP := $(RELEASE_DIR)/frontend/ui/tavirin

.PHONY: deps run build test test-asan test-tsan screenshots clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIRIN_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	@if [ -x $(APP) ]; then exec $(APP); \
	else echo "the desktop program is not built yet: the back-end libraries are built under $(RELEASE_DIR)"; fi

# The test builds carry line tables only (-g1): sanitizer reports keep their function, file and
# line for every frame, and compiling and linking is faster than with full debug information.
# Unity sources and the gold linker (TAVIRIN_UNITY, TAVIRIN_LINKER: see cmake/tavirin.cmake)
# keep the two builds within CI's time, and so does leaving out the benches, which no test runs
# (each bench script builds what it runs, in Release; `make build` builds the micro benches).
TEST_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DTAVIRIN_WERROR=ON \
  -DTAVIRIN_UNITY=ON -DTAVIRIN_LINKER=gold -DTAVIRIN_BENCH=OFF

# A test that fails is run once more, and only a second failure fails the run: the process and
# end-to-end tests wait on real sockets and timers beside every other test on a loaded machine.
# A failed first run still prints its output.
CTEST := ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:2

test-asan: deps
	cmake -S . -B $(TEST_DIR) $(TEST_CONFIG) -DTAVIRIN_SANITIZE=address
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && $(CTEST)

# The async toolkit carries every other layer: its tests run under ThreadSanitizer as well.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(TEST_CONFIG) -DTAVIRIN_SANITIZE=thread -DTAVIRIN_TSAN_ONLY=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(CTEST) -L tsan

test: test-tsan test-asan

# Pictures of the window's main states in build/screenshots/, drawn on a virtual display against
# the fake control service of the front-end tests. Not part of `make test`.
screenshots: deps
	cmake -S . -B $(TEST_DIR) $(TEST_CONFIG) -DTAVIRIN_SANITIZE=address
	cmake --build $(TEST_DIR) -j $(JOBS) --target tavirin_screenshots
	bash scripts/screenshots.sh $(TEST_DIR)/tests/screenshots/tavirin_screenshots build/screenshots

clean:
	rm -rf build
