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
test: deps format-check release check-debug check-asan check-tsan check-libcxx fuzz-ci soak-ci js-test packaging-test browser-test \
      macos check-macos check-dist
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

# --- Web client, browser test, macOS packaging and install ---
PREFIX ?= /usr/local
DESTDIR ?=
BROWSER_DIR := tests/browser

.PHONY: js-test browser-test packaging-test install

js-test:
	cd clients/js && node --test

# The example login page in headless Chromium against the debug build of the service.
browser-test: deps
	cmake -S . -B $(DEBUG_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target kelvorad
	@test -d $(BROWSER_DIR)/node_modules/playwright-core \
	  || (cd $(BROWSER_DIR) && npm ci --no-audit --no-fund)
	bash $(BROWSER_DIR)/run.sh $(DEBUG_DIR)/kelvorad

packaging-test:
	cd packaging/macos && PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v packaging_test

# The native binary as $(PREFIX)/libexec/kelvorad, and the launchd job description
# (pointing at that binary) with the macOS install scripts in $(PREFIX)/share/kelvora/macos.
install: release
	install -d $(DESTDIR)$(PREFIX)/libexec $(DESTDIR)$(PREFIX)/share/kelvora/macos
	install -m 0755 $(RELEASE_DIR)/kelvorad $(DESTDIR)$(PREFIX)/libexec/kelvorad
	packaging/macos/install.sh --print-plist --prefix $(PREFIX) >$(DESTDIR)$(PREFIX)/share/kelvora/macos/com.kelvora.kelvorad.plist
	chmod 0644 $(DESTDIR)$(PREFIX)/share/kelvora/macos/com.kelvora.kelvorad.plist
	install -m 0755 packaging/macos/install.sh packaging/macos/uninstall.sh $(DESTDIR)$(PREFIX)/share/kelvora/macos/
	install -m 0644 packaging/macos/common.sh packaging/macos/com.kelvora.kelvorad.newsyslog.conf $(DESTDIR)$(PREFIX)/share/kelvora/macos/

# --- macOS: universal binary and release archive ---
.PHONY: macos check-macos dist check-dist

# build/macos/kelvorad for arm64 and x86_64 macOS, cross-compiled with Zig from tools/.
macos: deps
	bash scripts/macos-build.sh

# The macOS build rejects the Linux-only calls and library pieces we do not use.
check-macos: macos
	bash tests/dist/check-portability.sh

# dist/kelvorad-<version>-macos-universal.tar.gz and its .sha256.
dist: macos
	bash scripts/dist.sh

check-dist: dist
	bash tests/dist/check-dist.sh

# kelvorad beside nginx under wrk, its footprint and the microbenchmarks; results in
# build/bench/. Not part of `make test` (about six minutes; root gets a network namespace).
.PHONY: bench
bench:
	@bash bench/run.sh $(BENCH_ARGS)

# --- Fuzzing and soak ---
SOAK_DIR := build/soak
FUZZ_SECONDS ?= 300
SOAK_SECONDS ?= 300

.PHONY: fuzz fuzz-ci soak soak-ci

# Every libFuzzer target (clang, ASan + UBSan) for FUZZ_SECONDS each, from the committed
# seeds in fuzz/corpus; a finding stops with its input in build/fuzz/findings.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

fuzz-ci: deps
	FUZZ_SECONDS=60 bash scripts/fuzz.sh

# Sustained load on the release-like build for SOAK_SECONDS, then leaks and the log checked.
soak: deps
	cmake -S . -B $(SOAK_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(SOAK_DIR) -j $(JOBS) --target kelvora_soak
	SOAK_SECONDS=$(SOAK_SECONDS) ./$(SOAK_DIR)/tests/soak/kelvora_soak

soak-ci:
	$(MAKE) soak SOAK_SECONDS=30
