# The targets, one line each (make help prints them):
# make help               this list
# make build              install what building needs, then build the program (make and make all do the same)
# make run [IFACE=name]   build, then capture on IFACE (default: libpcap's default device), through sudo if need be
# make test               build, then run every test (the live ones need root: through sudo if need be)
# make test-sanitize      the same on an AddressSanitizer + UndefinedBehaviorSanitizer build
# make test-loaded        make test's tests at the lowest priority beside stress-ng on every CPU
# make fuzz [FUZZ_SECONDS=60]   fuzz the report with libFuzzer; fails on any finding
# make lint               clang-tidy, cppcheck, clang-format and shellcheck, and no constant named as a system macro
# make install [PREFIX=/usr/local] [DESTDIR=...]   install the program, man page, completion and docs (as root for a PREFIX not the user's)
# make uninstall [PREFIX=/usr/local] [DESTDIR=...]   remove what make install put there
# make dist               the release tarball, build/dist/wirepry-VERSION.tar.xz (the same bytes from every checkout)
# make package            build the Debian source and binary packages (debian/) into build/package/
# make check-package [RELEASE=bookworm]   build and check the package for RELEASE (bookworm, trixie, sid) with sbuild, lintian, piuparts, reprotest and autopkgtest (needs root)
# make test-fresh [FRESH_RELEASES=...]   the README's two commands on a fresh minimal Debian 12 and 13 (needs root)
# make test-cross [CROSS_ARCHES=...]   cross-build for every Debian release architecture but amd64, run the unit tests and compare the replay under qemu-user (one the release lacks is skipped)
# make test-arm64         the same for arm64 alone
# make test-kernel [KERNEL_ARCHES=...]   the cross builds' privilege, live and soak tests on their own kernels: i386 on this machine's, the others in emulated guests of Debian's kernels (needs root)
# make test-arm64-kernel  the same for arm64 alone
# make bench [BASELINE=commit] [UPDATE=1]   every benchmark, beside an earlier commit's build, into build/bench/results; UPDATE=1 then replaces bench/RESULTS.md (needs root)
# make bench-smoke        the benchmarks on tiny inputs, so that they keep working (needs root)
# make build-bench        build the program, the tests and the benchmark tools (in build/bench)
# make deps, deps-test, deps-fuzz, deps-lint, deps-bench   install what build, test, fuzz, lint, bench need
# make clean              remove build/
# make clean-cache        empty the cache of what the checks download and make from Debian's packages

# The build's own progress and errors, without make's directory lines.
MAKEFLAGS += --no-print-directory

IFACE ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FRESH_RELEASES ?= bookworm trixie
CROSS_ARCHES ?= arm64 armhf i386 mips64el ppc64el riscv64 s390x
KERNEL_ARCHES ?= i386 arm64 armhf ppc64el riscv64 s390x
RELEASE ?= bookworm

# Under sudo, each goal runs in a make of its own, and build/ is then handed
# back to the user who ran sudo, whether the goal passed, failed or was
# interrupted (as sudo make run ends): nothing is left in the tree that the
# user cannot remove. The trap lets this shell outlive an interrupt, and
# leaves the goal's own handling of it as it was.
under_sudo := $(if $(WIREPRY_UNDER_SUDO),,$(and $(filter 0,$(shell id -u)),$(filter-out 0,$(SUDO_UID))))
ifneq ($(under_sudo),)
goals := $(or $(MAKECMDGOALS),all)
.PHONY: $(goals)
$(goals):
	@trap true INT TERM HUP; WIREPRY_UNDER_SUDO=1 $(MAKE) $@; status=$$?; sh scripts/own-build; exit $$status
else

.PHONY: all help run install uninstall dist package check-package test test-loaded test-sanitize test-cross test-arm64 test-kernel test-arm64-kernel test-fresh fuzz lint bench bench-smoke deps deps-test deps-fuzz deps-lint deps-bench build build-bench clean clean-cache

all: build

deps:
	@sh scripts/install-deps build

deps-test:
	@sh scripts/install-deps test

deps-fuzz:
	@sh scripts/install-deps fuzz

deps-lint:
	@sh scripts/install-deps lint

deps-bench:
	@sh scripts/install-deps bench

build: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset default

# Built as the user; the capture itself runs as root, or through sudo.
run: build
	@sh scripts/capture $(IFACE)

help:
	@sed -n 's/^# make /make /p' $(firstword $(MAKEFILE_LIST))

# DESTDIR, when set, is taken from the environment by cmake --install.
# What it installed is listed apart from install_manifest.txt, which make
# package rewrites.
install: build
	@sh scripts/install "$(PREFIX)"

# Reads what make install recorded for the same PREFIX and DESTDIR
# (build/default/installs/).
uninstall:
	@sh scripts/uninstall "$(PREFIX)"

dist:
	@sh scripts/install-deps dist
	@sh scripts/dist

# The source and binary packages, by dpkg-buildpackage from the release
# tarball and debian/, into build/package/.
package:
	@sh scripts/install-deps package
	@sh scripts/package

# The package for RELEASE, built in a clean root and checked as Debian
# checks its own (scripts/check-package), into build/check-package/RELEASE/.
check-package:
	@bash scripts/check-package $(RELEASE)

test: deps-test
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset test
	@JOBS=$(JOBS) sh scripts/run-tests test

# The same tests on a machine that is busy with other work.
test-loaded: deps-test
	@sh scripts/install-deps loaded
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset test
	@JOBS=$(JOBS) sh scripts/test-loaded

# An architecture that the machine's release lacks says so and is skipped
# (77); any other failure stops the run.
test-cross:
	@for arch in $(CROSS_ARCHES); do bash scripts/test-cross $$arch; status=$$?; \
	  [ $$status -eq 0 ] || [ $$status -eq 77 ] || exit $$status; done

test-arm64:
	@bash scripts/test-cross arm64

test-kernel:
	@for arch in $(KERNEL_ARCHES); do bash scripts/test-kernel $$arch; status=$$?; \
	  [ $$status -eq 0 ] || [ $$status -eq 77 ] || exit $$status; done

test-arm64-kernel:
	@bash scripts/test-kernel arm64

test-fresh:
	@for release in $(FRESH_RELEASES); do bash scripts/test-fresh $$release || exit $$?; done

test-sanitize: deps-test
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset sanitize
	@JOBS=$(JOBS) sh scripts/run-tests sanitize

# New inputs go to build/fuzz/corpus; the seeds in tests/fuzz/corpus stay as
# they are. A finding is written to build/fuzz/ and ends the run non-zero.
fuzz: deps-fuzz
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/report_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=2048 -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/ build/fuzz/corpus tests/fuzz/corpus

SHELL_SOURCES = $(shell git ls-files 'scripts/*' 'tests/*.sh' bench/run-bench .ci/run completions/wirepry debian/tests/live-capture)
LINT_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')

# Newer cppcheck limits its analysis of branches unless asked for all of
# it, and says so, which --error-exitcode counts; older ones have no such
# limit, nor the option.
CPPCHECK_LEVEL = $(shell cppcheck --help 2> /dev/null | grep -q -- --check-level= && echo --check-level=exhaustive)

lint: deps-lint
	@[ -n "$(LINT_SOURCES)" ] || { echo "make lint: git ls-files lists no sources: lint needs a git checkout of the project" >&2; exit 1; }
	bash scripts/check-names
	cmake --preset lint
	@# clang-tidy counts what it left unsaid in the system headers ("N warnings
	@# generated"), which reads like a failure: only its findings are shown.
	clang-tidy -p build/lint --quiet --warnings-as-errors='*' $(filter src/%.cpp,$(LINT_SOURCES)) 2> build/lint/clang-tidy.err; \
	  status=$$?; grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$$' build/lint/clang-tidy.err >&2; exit $$status
	cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability --std=c++20 $(CPPCHECK_LEVEL) \
	  --inline-suppr --suppress=missingIncludeSystem -I src src
	clang-format --dry-run --Werror $(LINT_SOURCES)
	shellcheck -x $(SHELL_SOURCES)
	@echo "lint: passed (names, clang-tidy, cppcheck, clang-format, shellcheck)"

build-bench: deps-bench
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset bench

# The results go to build/bench/results/; only with UPDATE=1, and only once
# the run has succeeded, do they replace bench/RESULTS.md and its plot.
# The benchmarks' live flood needs root: said before anything is built.
need_root = @[ "$$(id -u)" -eq 0 ] || { echo "make $@: needs root, for the live flood's network namespaces: run sudo make $@" >&2; exit 1; }

bench:
	$(need_root)
	@$(MAKE) build-bench
	mkdir -p build/bench/results
	BASELINE=$(BASELINE) bench/run-bench build/bench build/bench/results/RESULTS.md
	@if [ "$(UPDATE)" = 1 ]; then cp build/bench/results/RESULTS.md build/bench/results/flood.png bench/ && \
	  echo "bench: bench/RESULTS.md and bench/flood.png updated"; \
	else echo "bench: results in build/bench/results/RESULTS.md (make bench UPDATE=1 puts them in bench/)"; fi

bench-smoke:
	$(need_root)
	@$(MAKE) build-bench
	mkdir -p build/bench-smoke
	bench/run-bench build/bench build/bench-smoke/RESULTS.md smoke

clean:
	rm -rf build

clean-cache:
	@bash scripts/clean-cache

endif
