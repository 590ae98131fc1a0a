# make run             installs what is missing, builds, opens the application
# make test            installs what is missing, builds, runs every test
# make demo            the application against the fake service, signed in, with sample items
# make check-sanitize  check-asan, then check-tsan (see README.md); each is
#                      build-asan/test-asan, build-tsan/test-tsan
# make check-debian-node  the page's set-up, build and tests with Debian 12's Node.js 18
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# A sanitizer compile takes up to about 1 GiB: one job per 1.5 GiB of
# available memory, at most one per core.
SANITIZE_JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemAvailable:/ { jobs = int($$2 / 1572864); if (jobs > cores) jobs = cores; if (jobs < 1) jobs = 1; print jobs }' /proc/meminfo)

.PHONY: run test build deps system-deps configure app bench clean demo check-sanitize check-asan check-tsan \
	build-asan build-tsan test-asan test-tsan check-debian-node

# The Debian packages, then the page's packages (npm ci).
deps: system-deps
	@if [ -f app/package.json ]; then scripts/app-deps; fi

system-deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# PAGE_TESTED=1: the page's tests of these sources already ran in this
# checkout (.ci/run's check-debian-node), so they are not run again.
PAGE_TESTED ?=
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if [ -f app/package.json ] && [ -z "$(PAGE_TESTED)" ]; then scripts/app-npm test; fi

# AddressSanitizer + UndefinedBehaviorSanitizer: every unit test, the
# end-to-end programs, the changes-feed crash test and the fuzz targets.
check-asan: build-asan test-asan
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCORVENLY_SANITIZE=address -DCORVENLY_BUILD_BENCH=OFF -DCORVENLY_FAKE_SERVICE_BUILD=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(SANITIZE_JOBS)
test-asan:
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# ThreadSanitizer: the unit test programs that exercise threads. They
# embed no page, so the tree needs only the Debian packages.
check-tsan: build-tsan test-tsan
build-tsan: system-deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCORVENLY_SANITIZE=thread -DCORVENLY_BUILD_BENCH=OFF -DCORVENLY_FAKE_SERVICE_BUILD=OFF -DCORVENLY_BUILD_SHELL=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(SANITIZE_JOBS) --target thread_tests
test-tsan:
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

check-sanitize: check-asan check-tsan

# Root only: Debian's nodejs 18 lies over /usr in a mount namespace.
check-debian-node:
	@scripts/install-deps
	tests/setup/page-on-debian-node

run: build
	scripts/run-app $(BUILD)

demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
