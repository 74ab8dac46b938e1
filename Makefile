# make run [IFACE=name]   build, then capture on IFACE (default: libpcap's default device)
# make test               build, then run every test (the live ones need root)
# make test-sanitize      the same on an AddressSanitizer + UndefinedBehaviorSanitizer build

IFACE ?=
JOBS ?= $(shell nproc)

.PHONY: all run test test-sanitize deps deps-test build build-sanitize clean

all: build

deps:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps test

build: deps
	cmake --preset default -DWIREPRY_BUILD_TESTS=OFF
	cmake --build --preset default -j $(JOBS)

run: build
	build/default/wirepry $(IFACE)

test: deps-test
	cmake --preset default -DWIREPRY_BUILD_TESTS=ON
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-sanitize: deps-test
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

clean:
	rm -rf build
