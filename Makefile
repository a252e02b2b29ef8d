# The two commands: `make demo` drives a simulated unit, `make check`
# builds everything and runs every test. Both set the machine up first.
# `make shell` opens a shell beside the demo's simulated units.
BUILD ?= build
JOBS ?= $(shell nproc)
# The cross build for Windows; the native build's tests look for it here.
WINBUILD ?= build-win
# The same for 64-bit Windows.
WINBUILD64 ?= build-win64
SANBUILD ?= build-sanitize
FUZZBUILD ?= build-fuzz

# Every build of this tree is configured alike.
CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_WERROR=ON
# Runs the suite of build dir $(1) in a network namespace of its own, so
# that no test can reach the machine's network; each test adds its own
# namespaces. $(2): ctest's further options.
run_tests = unshare -n sh -c 'ip link set lo up && cd $(1) && ctest --output-on-failure -j $(JOBS) $(2)'

.PHONY: all bootstrap build demo check clean shell windows

all: build

bootstrap:
	@sh scripts/bootstrap.sh

build: bootstrap
	@$(CONFIGURE) -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Karvel.dll, its import library and module-definition file, and the
# Windows test programs, cross-built with mingw-w64 for 32-bit and for
# 64-bit Windows from the same tree.
windows: bootstrap
	@$(CONFIGURE) -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake >/dev/null
	@cmake --build $(WINBUILD) -j $(JOBS)
	@$(CONFIGURE) -B $(WINBUILD64) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake >/dev/null
	@cmake --build $(WINBUILD64) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD)

# A shell inside the demo's test networks, its simulated units running.
shell: build
	@sh scripts/demo-shell.sh $(BUILD)

# The whole suite, the short fuzz runs, then the sanitizer suite.
check: build windows fuzz-check
	@$(call run_tests,$(BUILD))
	@$(MAKE) --no-print-directory check-sanitizers

# The library, the simulator and their tests built with ASan and UBSan in
# a build dir of their own, and that suite run; not the symbol-table test
# (the sanitizers add symbols), the Windows tests (the cross build is not
# sanitized), nor the Python package's, the installed package's and the
# README's, whose interpreter and programs are built without them.
.PHONY: check-sanitizers
check-sanitizers: bootstrap
	@$(CONFIGURE) -B $(SANBUILD) -DKARVEL_SANITIZE=ON >/dev/null
	@cmake --build $(SANBUILD) -j $(JOBS)
	@$(call run_tests,$(SANBUILD),-E "^(addressing_exports_test|windows(64)?|sample_windows(64)?|python|package_test|readme)\.")

# Memcheck of the demo program and of the tests that drive the library
# against simulated units: no error, no leak, no descriptor left open.
.PHONY: check-valgrind
check-valgrind: build
	@sh tests/memory/valgrind.sh $(BUILD)

# 100,000 Dv_InOut at a rate the host's local ports can keep, every reply
# checked, descriptors and memory flat; then the rate above which the host
# runs out of local ports, on loopback and on a veth network.
.PHONY: soak
soak: build
	@$(BUILD)/tests/load/karvel-soak $(BUILD)/sim/karvel-sim soak
	@$(BUILD)/tests/load/karvel-soak $(BUILD)/sim/karvel-sim time-wait

clean:
	rm -rf $(BUILD) $(WINBUILD) $(WINBUILD64) $(SANBUILD) $(FUZZBUILD)

# KarvelSample, the sample program, with its Qt window: build/sample/KarvelSample.
.PHONY: sample
sample: bootstrap
	@$(CONFIGURE) -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target KarvelSample KarvelSample_library

# Fuzz targets (fuzz/), built with clang, libFuzzer, ASan and UBSan in a
# build dir of their own; `make fuzz` runs each FUZZ_SECONDS and keeps
# what it finds for the next run, `make check` runs each a few seconds.
FUZZ_SECONDS ?= 600
FUZZ_CHECK_SECONDS ?= 5

.PHONY: fuzz fuzz-build fuzz-check

fuzz-build: bootstrap
	@$(CONFIGURE) -B $(FUZZBUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKARVEL_TESTS=OFF -DKARVEL_TOOLS=OFF -DKARVEL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@unshare -n sh fuzz/run.sh $(FUZZBUILD) $(FUZZ_SECONDS) keep

fuzz-check: fuzz-build
	@unshare -n sh fuzz/run.sh $(FUZZBUILD) $(FUZZ_CHECK_SECONDS)

# Benchmarks (bench/): each prints its figures as ratios measured side by
# side in one run; the pin exchanges' samples make the latency plot.
BENCHOUT ?= $(BUILD)/bench-results

.PHONY: bench

bench: build
	@mkdir -p $(BENCHOUT)
	@unshare -n $(BUILD)/bench/pin_exchange_bench 1000 --samples $(BENCHOUT)/pin_exchange.dat > $(BENCHOUT)/pin_exchange.txt && cat $(BENCHOUT)/pin_exchange.txt
	@unshare -n $(BUILD)/bench/discovery_bench 30 > $(BENCHOUT)/discovery.txt && cat $(BENCHOUT)/discovery.txt
	@unshare -n $(BUILD)/bench/many_units_bench 1000 500 > $(BENCHOUT)/many_units.txt && cat $(BENCHOUT)/many_units.txt
	@unshare -n $(BUILD)/bench/modbus_bench 2000 > $(BENCHOUT)/modbus.txt && cat $(BENCHOUT)/modbus.txt
	@$(BUILD)/bench/web_bench 200 > $(BENCHOUT)/web.txt && cat $(BENCHOUT)/web.txt
	@unshare -n $(BUILD)/bench/mqtt_bench 1000 1000 > $(BENCHOUT)/mqtt.txt && cat $(BENCHOUT)/mqtt.txt
	@unshare -n $(BUILD)/bench/sparkplug_bench 1000 1000 > $(BENCHOUT)/sparkplug.txt && cat $(BENCHOUT)/sparkplug.txt
	@gnuplot -e "data='$(BENCHOUT)/pin_exchange.dat'; out='$(BENCHOUT)/pin_exchange_latency.png'" bench/latency.gp
	@unshare -n $(BUILD)/bench/engine_bench 1000 --samples $(BENCHOUT)/engine.dat > $(BENCHOUT)/engine.txt && cat $(BENCHOUT)/engine.txt
	@gnuplot -e "data='$(BENCHOUT)/engine.dat'; out='$(BENCHOUT)/engine.png'" bench/engine.gp
	@unshare -n $(BUILD)/bench/channels_bench 1000 > $(BENCHOUT)/channels.txt && cat $(BENCHOUT)/channels.txt
	@echo "bench: figures and plot in $(BENCHOUT)"
