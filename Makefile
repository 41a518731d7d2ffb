# Thin wrapper over CMake + Ninja; see README.md.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup configure build run test bench package clean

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

# The Debian package (ovx_<version>_<arch>.deb in the build directory).
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	./bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
