# Thin wrappers; see README.md.
PYTHON      := /usr/bin/python3
TEST_DIR    := build/test
RELEASE_DIR := build/release
FUZZ_DIR    := build/fuzz
JOBS        ?= $(shell nproc)

.PHONY: deps run test test-build bench fuzz clean

deps:
	./scripts/install-deps

# Line tables (-g1) are all the sanitizer reports need, at a fraction of
# the compile and link time of full debug information.
$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

test-build: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	cd $(TEST_DIR) && ctest --output-on-failure --timeout 900 -j $(JOBS)
	ORVEL_BINARY_DIR=$(abspath $(TEST_DIR)) ORVEL_TEST_JOBS=$(JOBS) ./scripts/run-pytest $(PYTHON)

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvel-core
	$(RELEASE_DIR)/core/orvel-core

bench:
	./scripts/install-deps --bench
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF \
	  -DORVEL_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./scripts/run-bench $(RELEASE_DIR)

fuzz:
	./scripts/install-deps --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
	  -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	./scripts/run-fuzz $(FUZZ_DIR)

clean:
	rm -rf build
