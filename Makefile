# veln: the two commands of the quick start, and the rest.
#   make test    install what is missing, build, run every test (ctest)
#   make demo    three nodes in network namespaces talking over the overlay
#   make bench   micro benchmarks and the overlay throughput benchmark
#   make release the files velnctl update installs (MINISIGN_KEY=path signs them)
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all setup build test unit demo bench release asan tsa fuzz clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

# The archive, SHA256SUMS and (given a minisign secret key) SHA256SUMS.minisig of this build,
# in $(RELEASE_DIR)/<version>/, as velnctl update expects them on the release server.
RELEASE_DIR ?= $(BUILD)/release
MINISIGN_KEY ?=
release: build
	MINISIGN_KEY="$(MINISIGN_KEY)" bash scripts/release.sh $(BUILD) $(RELEASE_DIR)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELN_SANITIZE=ON -DVELN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L unit

# clang-19 with the thread-safety analysis as errors.
tsa: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-tsa -DVELN_THREAD_SAFETY=ON -DVELN_BENCH=OFF
	cmake --build build-tsa -j $(JOBS)

# libFuzzer targets, each run for a bounded time under ASan.
FUZZ_SECONDS ?= 20
fuzz: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DVELN_FUZZ=ON -DVELN_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
	cmake --build build-fuzz -j $(JOBS)
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsa build-fuzz
