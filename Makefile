# make run   installs what is missing, builds, opens the application
# make test  installs what is missing, builds, runs every test
# make demo  the application against the fake service, signed in, with sample items
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: run test build deps configure app bench clean demo

deps:
	@scripts/install-deps
	@if [ -f app/package.json ]; then scripts/app-deps; fi

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if [ -f app/package.json ]; then cd app && npm test; fi

run: build
	scripts/run-app $(BUILD)

demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
