# Two entry points for a fresh machine: `make run` and `make test`. Everything else here
# is a step of those two, or a tool for developers (format, bench, fuzz, soak, macos).

SHELL := /bin/bash
comma := ,
JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

RELEASE_DIR := build/release
DEBUG_DIR := build/debug
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
LIBCXX_DIR := build/libcxx

.PHONY: run test deps release debug format format-check \
        check-debug check-asan check-tsan check-libcxx

run: release
	exec ./$(RELEASE_DIR)/kelvorad

release:
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELVORA_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Every step of the test run; any failure stops it with a non-zero status.
test: deps format-check check-debug check-asan check-tsan check-libcxx
	@echo "make test: every step passed"

deps:
	@bash scripts/install-deps.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@clang-format --dry-run -Werror $$(git ls-files --cached --others --exclude-standard '*.cpp' '*.h') \
	  || { echo "format-check: run 'make format'"; exit 1; }

define build_and_test
	cmake -S . -B $(1) $(CMAKE_GEN) $(2) >/dev/null
	cmake --build $(1) -j $(JOBS)
	cd $(1) && ctest --output-on-failure -j $(JOBS) $(3)
endef

check-debug:
	$(call build_and_test,$(DEBUG_DIR),-DCMAKE_BUILD_TYPE=Debug)

check-asan:
	$(call build_and_test,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_SANITIZE=address$(comma)undefined)

check-tsan:
	$(call build_and_test,$(TSAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_SANITIZE=thread)

check-libcxx:
	$(call build_and_test,$(LIBCXX_DIR),-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_LIBCXX=ON)
