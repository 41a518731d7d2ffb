# Thin wrapper over CMake + Ninja; see README.md.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup configure build run test test-sanitize fuzz bench package clean

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD)

run: build
	./$(BUILD)/apps/ovx-api/ovx-api

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600

# Every test (valgrind's excepted) again under AddressSanitizer + UndefinedBehaviorSanitizer,
# built with clang in its own directory, with the fuzz targets over their seeds plus a short
# run each (FUZZ_SECONDS per target); see scripts/test-sanitize.sh.
SAN_BUILD ?= build-san
FUZZ_SECONDS ?= 15
test-sanitize: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/test-sanitize.sh $(SAN_BUILD) -j2

# Longer fuzzing in the sanitizer build, FUZZ_TIME seconds per target (see fuzz/README.md).
FUZZ_TIME ?= 600
fuzz: setup
	./fuzz/run.sh $(SAN_BUILD) $(FUZZ_TIME)

# The Debian package (ovx_<version>_<arch>.deb in the build directory).
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	./bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
