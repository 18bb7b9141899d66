# kelvorad, the Kelvora machine-identity service. `make help` prints this text.
#
# On a fresh machine:
#   make run            build the release binary of this system's edition and run the
#                       service in the foreground as you (any machine with a C++20 compiler
#                       and CMake): on Linux the Linux edition, serving this machine's identity
#   make run EDITION=macos  the Mac edition; without the macOS commands it serves the sample
#                       identity of tests/fakes/laptop
#   make test           every tier marked [test] below, on Debian 12 (x86_64): installs the
#                       missing packages when root, stops at the first failure; CI runs it
#
# Test tiers, each on its own. T=PATTERN picks tests by name, GoogleTest style: Suite.test
# names, * and ? as wildcards, : between patterns (T='endpoint.*', T='*port*:config.*').
#   make unit             unit tests, debug build
#   make blackbox         black-box tests of the real binary, debug build
#   make check-debug      unit + black-box, debug build (g++)                        [test]
#   make check-release    unit + black-box, optimised build (g++ -O3)                [test]
#   make check-asan       unit + black-box under AddressSanitizer + UBSan (clang)    [test]
#   make check-tsan       unit + black-box under ThreadSanitizer (clang)             [test]
#   make check-libcxx     unit + black-box against LLVM's libc++ (clang)             [test]
#   make check-linux      the Linux edition: unit + its black-box tests, debug build [test]
#   make launcher-test    make run's choice of commands, log path and ask command    [test]
#   make configure-test   a configure without GoogleTest names the package           [test]
#   make fuzz-short       each libFuzzer target for 60 s; T=NAME for one target      [test]
#   make fuzz             each target for FUZZ_SECONDS (default 300); T=NAME for one
#   make soak-short       30 s of mixed load on the real binary, then leaks and log  [test]
#   make soak             the same for SOAK_SECONDS (default 300)
#   make js-test          the web client's tests (Node)                              [test]
#   make packaging-test   the macOS install scripts, the status command; also under  [test]
#                         macOS's bash 3.2 when MACOS_BASH names it
#   make deb-test         the Debian package: contents, lintian, unit, private root  [test]
#   make browser-test     the example login page in headless Chromium                [test]
#   make browser-test-linux  the same page against the Linux edition (this machine)  [test]
#   make macos            build/macos/kelvorad: universal macOS binary (Zig; on a    [test]
#                         Mac, its own toolchain)
#   make check-macos      the macOS build rejects Linux-only calls, syncs with       [test]
#                         F_FULLFSYNC
#   make check-dist       the release archive (make dist) and its contents           [test]
#   make format-check     clang-format of every C++ file                             [test]
#
# Other targets:
#   make release          build/release/kelvorad only
#   make format           clang-format every C++ file in place
#   make dist             dist/kelvorad-<version>-macos-universal.tar.gz and its .sha256
#   make pkg              the macOS installer package (on a Mac; packaging/macos/build-pkg.sh)
#   make deb              dist/kelvorad_<version>_<arch>.deb: the Linux edition as a systemd service
#   make install          PREFIX/libexec/kelvorad and the launchd files (PREFIX, DESTDIR)
#   make bench            kelvorad beside its floor and nginx under wrk (BENCH_ARGS), ~9 min
#   make clean            remove build/ and dist/ (tools/ and fuzz/corpus-work/ stay)
#
# Variables: JOBS (parallel jobs, default: every core), WERROR=OFF (let compiler warnings
# pass; every target stops on them by default), T (above).

SHELL := /bin/bash
JOBS ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
WERROR ?= ON
comma := ,
export JOBS

# Ninja when it is there, for every build tree a target or script here creates.
ifndef CMAKE_GENERATOR
ifneq ($(shell command -v ninja 2>/dev/null),)
export CMAKE_GENERATOR := Ninja
endif
endif

# The edition that `make release` and `make run` build: this system's (linux or macos) unless
# EDITION says otherwise. Every test build of the Mac edition names it (MAC_EDITION), so
# its tests run on Linux unchanged; check-linux is the Linux edition's one test tree.
NATIVE_EDITION := $(if $(filter Darwin,$(shell uname -s)),macos,linux)
EDITION ?= $(NATIVE_EDITION)
ifeq ($(filter linux macos,$(EDITION)),)
$(error EDITION must be linux or macos, not '$(EDITION)')
endif
MAC_EDITION := -DKELVORA_EDITION=macos

# The release binary of this system's edition; another edition's builds beside it.
RELEASE_DIR := build/release$(if $(filter-out $(NATIVE_EDITION),$(EDITION)),-$(EDITION))
RELEASE_TESTS_DIR := build/release-tests
DEBUG_DIR := build/debug
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
LIBCXX_DIR := build/libcxx
LINUX_DIR := build/linux
LINUX_OPTIONS := -DCMAKE_BUILD_TYPE=Debug -DKELVORA_EDITION=linux
SOAK_DIR := build/soak

.DEFAULT_GOAL := help
.PHONY: help run test test-steps deps release format format-check clean \
        unit blackbox check-debug check-release check-asan check-tsan check-libcxx check-linux \
        launcher-test configure-test

help:
	@sed -n -e '/^#/!q' -e 's/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

run: release
	@sh scripts/run.sh --edition $(EDITION) ./$(RELEASE_DIR)/kelvorad

# A build tree that root made (say by `sudo make unit`) cannot be written by anyone else:
# stop with the fix instead of CMake's permission errors.
define own_build_dir
	@if [ "$$(id -u)" != 0 ] && [ -d $(1) ] \
	    && [ -n "$$(find $(1) ! -user "$$(id -u)" -print -quit 2>/dev/null)" ]; then \
	  echo "make: $(1) holds files of another user (root, after a make as root?)." >&2; \
	  echo "make: give build/ back to yourself: sudo chown -R $$(id -un):$$(id -gn) build" >&2; \
	  exit 1; \
	fi
endef

# Configures build tree $(1) with the CMake options $(2), tests included unless $(2) says
# -DKELVORA_TESTS=OFF. When CMake stops with a line of ours ("kelvora: …", such as the one
# naming the GoogleTest package), that line alone is shown; any other failure in full.
define configure
	$(call own_build_dir,$(1))
	@echo "cmake -S . -B $(1) -DKELVORA_WERROR=$(WERROR) -DKELVORA_TESTS=ON $(2)"
	@errors=$$(mktemp); \
	if cmake -S . -B $(1) -DKELVORA_WERROR=$(WERROR) -DKELVORA_TESTS=ON $(2) >/dev/null 2>$$errors; \
	then cat $$errors >&2; rm -f $$errors; \
	else grep '^kelvora: ' $$errors >&2 || cat $$errors >&2; rm -f $$errors; exit 1; fi
endef

release:
	$(call configure,$(RELEASE_DIR),-DCMAKE_BUILD_TYPE=Release -DKELVORA_TESTS=OFF \
	  -DKELVORA_EDITION=$(EDITION))
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Every step of the test run; any failure stops it with a non-zero status. Under sudo, the
# trees it made go back to the user who ran sudo, so a later `make run` can write them.
TEST_STEPS := deps format-check launcher-test configure-test release check-debug check-release check-asan \
              check-tsan check-libcxx check-linux fuzz-short soak-short js-test packaging-test \
              deb-test browser-test browser-test-linux macos check-macos check-dist

test:
	@status=0; $(MAKE) --no-print-directory test-steps || status=$$?; \
	if [ "$$(id -u)" = 0 ] && [ -n "$${SUDO_UID:-}" ]; then \
	  echo "make test: giving the trees it made back to uid $$SUDO_UID"; \
	  for path in build dist tools fuzz/corpus-work $(BROWSER_DIR)/node_modules clients/js/node_modules; do \
	    if [ -e $$path ]; then chown -R "$$SUDO_UID:$$SUDO_GID" $$path || status=1; fi; \
	  done; \
	fi; \
	exit $$status

test-steps: $(TEST_STEPS)
	@echo "make test: every step passed"

deps:
	@bash scripts/install-deps.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@clang-format --dry-run -Werror $$(git ls-files --cached --others --exclude-standard '*.cpp' '*.h') \
	  || { echo "format-check: run 'make format'"; exit 1; }

clean:
	rm -rf build dist

# --- Unit and black-box tests ---

# T as an anchored ctest regular expression over the Suite.test names.
ctest_filter = $(if $(T),-R '^($(subst :,|,$(subst ?,.,$(subst *,.*,$(subst .,\.,$(T))))))$$')

# Configures build tree $(1) with options $(2), builds it and runs its tests with label
# $(3) (every test when empty).
define build_and_test
	$(call configure,$(1),$(2))
	cmake --build $(1) -j $(JOBS)
	$(call run_ctest,$(1),$(if $(3),-L $(3)))
endef

# Runs the tests of build tree $(1) with the ctest options $(2), then says why each skipped
# test was skipped.
define run_ctest
	@status=0; (cd $(1) && ctest --output-on-failure --no-tests=error -j $(JOBS) $(2) $(ctest_filter)) \
	  || status=$$?; sh scripts/skip-reasons.sh $(1); exit $$status
endef

unit:
	$(call configure,$(DEBUG_DIR),-DCMAKE_BUILD_TYPE=Debug $(MAC_EDITION))
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target kelvora_tests
	$(call run_ctest,$(DEBUG_DIR),-L unit)

blackbox:
	$(call configure,$(DEBUG_DIR),-DCMAKE_BUILD_TYPE=Debug $(MAC_EDITION))
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target kelvora_blackbox
	$(call run_ctest,$(DEBUG_DIR),-L blackbox)

check-debug:
	$(call build_and_test,$(DEBUG_DIR),-DCMAKE_BUILD_TYPE=Debug $(MAC_EDITION))

# The optimised build with the tests: the warnings g++ gives only when it inlines deeply.
check-release:
	$(call build_and_test,$(RELEASE_TESTS_DIR),-DCMAKE_BUILD_TYPE=Release $(MAC_EDITION))

check-asan:
	$(call build_and_test,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_SANITIZE=address$(comma)undefined $(MAC_EDITION))

check-tsan:
	$(call build_and_test,$(TSAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_SANITIZE=thread $(MAC_EDITION))

check-libcxx:
	$(call build_and_test,$(LIBCXX_DIR),-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_LIBCXX=ON $(MAC_EDITION))

# The Linux edition: every unit test (with the Linux probes' against made-up /sys and /etc
# trees) and its own black-box tests against this machine's /sys and /etc.
check-linux:
	$(call build_and_test,$(LINUX_DIR),$(LINUX_OPTIONS))



# make run's launcher picks the sample commands only where the macOS ones are absent.
launcher-test:
	bash tests/launcher/launcher_test.sh

# A plain configure without GoogleTest builds the service alone and names the package.
configure-test:
	bash tests/build/configure_test.sh

# --- Web client, browser test, macOS packaging and install ---
PREFIX ?= /usr/local
DESTDIR ?=
BROWSER_DIR := tests/browser

.PHONY: js-test browser-test browser-test-linux packaging-test install

# TypeScript, pinned in clients/js/package-lock.json, for the strict consumer checks.
js-test:
	@test -d clients/js/node_modules/typescript \
	  || (cd clients/js && npm ci --no-audit --no-fund --no-update-notifier)
	cd clients/js && node --test

# The example login page in headless Chromium against the debug build of the service.
browser-test: deps
	$(call configure,$(DEBUG_DIR),-DCMAKE_BUILD_TYPE=Debug $(MAC_EDITION))
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target kelvorad
	@test -d $(BROWSER_DIR)/node_modules/playwright-core \
	  || (cd $(BROWSER_DIR) && npm ci --no-audit --no-fund --no-update-notifier)
	bash $(BROWSER_DIR)/run.sh $(DEBUG_DIR)/kelvorad

# The example page against the Linux edition's build of check-linux, showing this machine's
# identity.
browser-test-linux: deps
	$(call configure,$(LINUX_DIR),$(LINUX_OPTIONS))
	cmake --build $(LINUX_DIR) -j $(JOBS) --target kelvorad
	@test -d $(BROWSER_DIR)/node_modules/playwright-core \
	  || (cd $(BROWSER_DIR) && npm ci --no-audit --no-fund --no-update-notifier)
	cd $(BROWSER_DIR) && KELVORAD=$(CURDIR)/$(LINUX_DIR)/kelvorad \
	  bash ../../scripts/in-netns.sh node --test linux-edition.test.js

# The macOS packaging tests; the status command's run against the Mac edition's debug build,
# in a network of its own when root. Then, when MACOS_BASH names the bash 3.2 that macOS
# ships (.ci/run builds it), the same tests once more with it as /bin/bash.
PACKAGING_TEST := cd packaging/macos && KELVORAD=$(CURDIR)/$(DEBUG_DIR)/kelvorad \
  PYTHONDONTWRITEBYTECODE=1 $(CURDIR)/scripts/in-netns.sh
packaging-test:
	$(call configure,$(DEBUG_DIR),-DCMAKE_BUILD_TYPE=Debug $(MAC_EDITION))
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target kelvorad
	$(PACKAGING_TEST) python3 -m unittest -v packaging_test
	@if [ -z "$(MACOS_BASH)" ]; then \
	  echo "packaging-test: skipped the pass under macOS's bash 3.2: MACOS_BASH is not set"; \
	else \
	  echo "packaging-test: the same tests under macOS's bash 3.2 ($(MACOS_BASH))"; \
	  $(PACKAGING_TEST) $(CURDIR)/scripts/with-macos-bash.sh $(abspath $(MACOS_BASH)) \
	    python3 -m unittest packaging_test; \
	fi

# The Mac edition's release binary as $(PREFIX)/libexec/kelvorad, and the launchd job
# description (pointing at that binary) with everything the macOS install scripts need in
# $(PREFIX)/share/kelvora/macos: a Mac's install. On Linux the Linux edition is installed
# from its package (make deb). install-files does the copying alone, from INSTALL_BINARY.
INSTALL_BINARY ?= build/release$(if $(filter-out macos,$(NATIVE_EDITION)),-macos)/kelvorad
INSTALL_SHARE := $(DESTDIR)$(PREFIX)/share/kelvora/macos

.PHONY: install-files
install:
	@$(MAKE) --no-print-directory release EDITION=macos
	@$(MAKE) --no-print-directory install-files

install-files:
	install -d $(DESTDIR)$(PREFIX)/libexec $(INSTALL_SHARE)
	install -m 0755 $(INSTALL_BINARY) $(DESTDIR)$(PREFIX)/libexec/kelvorad
	packaging/macos/install.sh --print-plist --prefix $(PREFIX) >$(INSTALL_SHARE)/com.kelvora.kelvorad.plist
	chmod 0644 $(INSTALL_SHARE)/com.kelvora.kelvorad.plist
	install -m 0755 $(addprefix packaging/macos/,install.sh uninstall.sh status.sh) $(INSTALL_SHARE)/
	install -m 0644 $(addprefix packaging/macos/,common.sh com.kelvora.kelvorad.newsyslog.conf \
	  com.kelvora.kelvorad.mobileconfig) $(INSTALL_SHARE)/
	scripts/version.sh >$(INSTALL_SHARE)/VERSION
	chmod 0644 $(INSTALL_SHARE)/VERSION

# --- Linux: the Debian package ---
.PHONY: deb deb-test

# The release build of the Linux edition, whichever system's edition `make release` builds.
LINUX_RELEASE_DIR := build/release$(if $(filter-out linux,$(NATIVE_EDITION)),-linux)

# dist/kelvorad_<version>_<arch>.deb: the binary, the systemd unit, its documentation.
deb:
	@$(MAKE) --no-print-directory release EDITION=linux
	bash packaging/linux/build-deb.sh --binary $(LINUX_RELEASE_DIR)/kelvorad

# Builds the package from the same binary and checks it, down to a life in a private root.
deb-test: deps
	@$(MAKE) --no-print-directory release EDITION=linux
	cd packaging/linux && KELVORAD_BINARY=$(CURDIR)/$(LINUX_RELEASE_DIR)/kelvorad \
	  PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v deb_test

# --- macOS: universal binary, release archive, installer package ---
.PHONY: macos check-macos dist check-dist pkg

# build/macos/kelvorad for arm64 and x86_64 macOS, cross-compiled with Zig from tools/
# through cmake/zig-macos.cmake; on a Mac, built with its own toolchain (Xcode's command
# line tools and CMake), which needs none of the Debian packages.
MAC_HOST := $(filter macos,$(NATIVE_EDITION))
macos: $(if $(MAC_HOST),,deps)
	bash scripts/macos-build.sh

# The macOS build rejects the Linux-only calls and library pieces we do not use.
check-macos: macos
	bash tests/dist/check-portability.sh

# dist/kelvorad-<version>-macos-universal.tar.gz and its .sha256.
dist: macos
	bash scripts/dist.sh

check-dist: dist
	bash tests/dist/check-dist.sh

# The installer package, on a Mac (pkgbuild and productbuild ship with macOS), from
# build/macos/kelvorad: on a Mac `make macos` builds it first; elsewhere the cross-built one.
pkg: $(if $(MAC_HOST),macos)
	bash packaging/macos/build-pkg.sh

# kelvorad beside its floor and nginx under wrk, its footprint and the microbenchmarks;
# results in build/bench/. Not part of `make test` (about nine minutes; root gets a network
# namespace).
.PHONY: bench
bench:
	@bash bench/run.sh $(BENCH_ARGS)

# --- Fuzzing and soak ---
FUZZ_SECONDS ?= 300
SOAK_SECONDS ?= 300

.PHONY: fuzz fuzz-short soak soak-short

# Every libFuzzer target (clang, ASan + UBSan) for FUZZ_SECONDS each, or the targets named
# by T, from the committed seeds in fuzz/corpus; a finding stops with its input in
# build/fuzz/findings.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(T)

fuzz-short: deps
	FUZZ_SECONDS=60 bash scripts/fuzz.sh $(T)

# Sustained load on the release-like build for SOAK_SECONDS, then leaks and the log checked.
soak: deps
	$(call configure,$(SOAK_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo $(MAC_EDITION))
	cmake --build $(SOAK_DIR) -j $(JOBS) --target kelvora_soak
	SOAK_SECONDS=$(SOAK_SECONDS) ./$(SOAK_DIR)/tests/soak/kelvora_soak

soak-short:
	$(MAKE) soak SOAK_SECONDS=30
