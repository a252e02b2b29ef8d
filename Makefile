# The two commands: `make demo` drives a simulated unit, `make check`
# builds everything and runs every test. Both set the machine up first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The cross build for Windows; the native build's tests look for it here.
WINBUILD ?= build-win
# The same for 64-bit Windows.
WINBUILD64 ?= build-win64

.PHONY: all bootstrap build demo check clean windows

all: build

bootstrap:
	@sh scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Karvel.dll, its import library and module-definition file, and the
# Windows test programs, cross-built with mingw-w64 for 32-bit and for
# 64-bit Windows from the same tree.
windows: bootstrap
	@cmake -S . -B $(WINBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_WERROR=ON >/dev/null
	@cmake --build $(WINBUILD) -j $(JOBS)
	@cmake -S . -B $(WINBUILD64) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_WERROR=ON >/dev/null
	@cmake --build $(WINBUILD64) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD)

# The whole suite runs in a network namespace of its own, so that no test
# can reach the machine's network; each test adds its own namespaces.
check: build windows
	@unshare -n sh -c 'ip link set lo up && cd $(BUILD) && ctest --output-on-failure -j $(JOBS)'

clean:
	rm -rf $(BUILD)

# KarvelSample, the sample program, with its Qt window: build/sample/KarvelSample.
.PHONY: sample
sample: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target KarvelSample KarvelSample_library
