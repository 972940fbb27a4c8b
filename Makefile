# Thin wrapper over CMake: `make run` builds and starts the proxy in run/, `make test` runs every test,
# `make demo` runs the proxy in front of the sample blog in demo-run/, `make windows` cross-builds
# the Windows programs and `make windows-test` tests them under wine.
BUILD ?= build
JOBS ?= 2

.PHONY: build run test clean demo windows windows-test

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_EXTRA)
	cmake --build $(BUILD) -j$(JOBS)

# The proxy runs in run/, reading run/mivrel.conf (a copy of examples/mivrel.conf at first, which
# fetches the blog from its https address).
run: build
	mkdir -p run
	test -f run/mivrel.conf || cp examples/mivrel.conf run/mivrel.conf
	cd run && ../$(BUILD)/mivrel

# The sample blog with the proxy in front of it, on 127.0.0.1; Ctrl-C stops both.
demo: build
	bash demo/run-demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)

# The Windows console programs, cross-built with MinGW-w64: $(WINDOWS_BUILD)/mivrel.exe is the 32-bit
# one (PE32, stripped); each architecture's build, with its tests, is in $(WINDOWS_BUILD)/ARCH.
WINDOWS_BUILD ?= build-windows
WINDOWS_ARCHES ?= i686 x86_64
windows:
	for arch in $(WINDOWS_ARCHES); do \
	  cmake -S . -B $(WINDOWS_BUILD)/$$arch -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$$arch.cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_EXTRA) && \
	  cmake --build $(WINDOWS_BUILD)/$$arch -j$(JOBS) || exit 1; \
	done
	if [ -f $(WINDOWS_BUILD)/i686/mivrel.exe ]; then \
	  i686-w64-mingw32-strip -o $(WINDOWS_BUILD)/mivrel.exe $(WINDOWS_BUILD)/i686/mivrel.exe || exit 1; \
	  if command -v file >/dev/null; then file $(WINDOWS_BUILD)/mivrel.exe; fi; \
	fi

# Their unit and end-to-end tests under wine (tests/windows/run.sh).
windows-test:
	bash tests/windows/run.sh $(WINDOWS_BUILD) $(WINDOWS_ARCHES)
