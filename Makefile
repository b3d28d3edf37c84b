# Thin front end over CMake. `make test` and `make demo` do all the set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all configure build test demo asan bench fuzz clean install package fuzz-run

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	BUILD=$(BUILD) ./tools/demo.sh

# The tools, modules, libraries and documents under PREFIX (see docs/install.md).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same tree, installed under /usr, made by CPack in $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DNV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

bench:
	$(MAKE) build BUILD=build-bench CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release"
	./tools/run-benchmarks.sh build-bench

# libFuzzer targets, built with clang; not part of `make test`.
fuzz:
	CC=clang CXX=clang++ $(MAKE) build BUILD=build-fuzz CMAKE_FLAGS="-DNV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug"

# One fuzz target on its seed corpus: make fuzz-run FUZZ_TARGET=nvedf_fuzz_import [FUZZ_SECONDS=60].
# New inputs and crash files go into build-fuzz/fuzz/, never into the tree.
FUZZ_SECONDS ?= 60
fuzz-run: fuzz
	BUILD=build-fuzz ./tools/run-fuzz.sh $(FUZZ_TARGET) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-bench build-fuzz
