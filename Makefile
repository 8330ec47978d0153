# veln: the two commands of the quick start, and the rest.
#   make test    install what is missing, build, run every test (ctest)
#   make demo    three nodes in network namespaces talking over the overlay (builds only the
#                two programs it runs)
#   make bench   micro benchmarks and the overlay throughput benchmark
#   make release the files velnctl update installs and the Debian package (MINISIGN_KEY=path
#                signs them)
#   make deb     the Debian package, in $(BUILD)/deb
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
# Our own builds treat warnings as errors; a plain cmake build does not (VELN_WERROR).
# ccache, when installed, keeps rebuilds and the several build trees of CI cheap.
CCACHE := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
OWN_FLAGS := -DVELN_WERROR=ON $(CCACHE)
# The programs, without any test.
PROGRAMS := velnd velnctl
# The tests that run threads, built and run under ThreadSanitizer by make tsan.
TSAN_TESTS := peer_test session_test transport_test control_test dns_test daemon_test

.PHONY: all setup build programs test unit demo bench deb release asan tsa tsan fuzz release-check clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(OWN_FLAGS) $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

programs: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

demo: programs
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

# The Debian package (scripts/deb.sh: dpkg-buildpackage in a copy of the tree, then lintian).
DEB_DIR ?= $(BUILD)/deb
deb: setup
	bash scripts/deb.sh $(DEB_DIR)

# The archive, SHA256SUMS and (given a minisign secret key) SHA256SUMS.minisig of this build,
# in $(RELEASE_DIR)/<version>/, as velnctl update expects them on the release server, and the
# Debian package with its own signature where dpkg-buildpackage is installed.
RELEASE_DIR ?= $(BUILD)/release
MINISIGN_KEY ?=
RELEASE_DEB := $(if $(shell command -v dpkg-buildpackage),deb)
release: programs $(RELEASE_DEB)
	MINISIGN_KEY="$(MINISIGN_KEY)" DEB_DIR="$(if $(RELEASE_DEB),$(DEB_DIR))" \
	  bash scripts/release.sh $(BUILD) $(RELEASE_DIR)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELN_SANITIZE=ON -DVELN_BENCH=OFF $(OWN_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L unit

# clang-19 with the thread-safety analysis as errors. (make fuzz and make tsan run the same
# analysis on their clang builds, so CI needs no build of its own for it.)
tsa: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-tsa -DVELN_THREAD_SAFETY=ON -DVELN_BENCH=OFF $(OWN_FLAGS)
	cmake --build build-tsa -j $(JOBS)

# The tests that run threads, under ThreadSanitizer (clang-19, with the thread-safety analysis).
# tests/tsan.supp names the races known and being fixed elsewhere.
tsan: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELN_TSAN=ON -DVELN_THREAD_SAFETY=ON -DVELN_BENCH=OFF $(OWN_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	bash scripts/tsan.sh build-tsan $(TSAN_TESTS)

# What a packager runs: a plain Release build (no -Werror), here of the programs only.
release-check: setup
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release $(CCACHE)
	cmake --build build-release -j $(JOBS) --target $(PROGRAMS)

# libFuzzer targets, each run for a bounded time under ASan, from the seed corpus in fuzz/corpus.
# The build also runs the thread-safety analysis on every library and program.
FUZZ_SECONDS ?= 20
fuzz: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DVELN_FUZZ=ON -DVELN_BENCH=OFF \
	  -DVELN_THREAD_SAFETY=ON $(OWN_FLAGS) \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
	cmake --build build-fuzz -j $(JOBS)
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsa build-tsan build-fuzz build-release
