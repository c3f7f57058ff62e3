# Brisklode: `make test` installs what is needed, builds and runs every test;
# `make run` builds and starts the application; `make bench` runs the benchmarks.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
BENCH_DIR ?= build/bench
APP_DIR ?= build/app

.PHONY: all deps test run bench clean

all: test

deps:
	@./scripts/install-deps

test: deps
	@TEST_DIR=$(TEST_DIR) JOBS=$(JOBS) ./scripts/run-tests

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_DIR) -j$(JOBS)
	@./scripts/run-benches $(BENCH_DIR)

run: deps
	@cmake -S . -B $(APP_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
	@cmake --build $(APP_DIR) -j$(JOBS)
	@if [ -x $(APP_DIR)/src/app/brisklode ]; then exec $(APP_DIR)/src/app/brisklode; \
	 else echo "make run: the application's start-up is not built yet; there is nothing to run." >&2; exit 1; fi

clean:
	rm -rf build
