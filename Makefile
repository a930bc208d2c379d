# The commands people type. `make test` and `make run` set everything up on a fresh clone.
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(SANITIZE))
VENV := .venv
PYTHON := $(CURDIR)/$(VENV)/bin/python
JOBS ?= $(shell nproc)

# One compiler cache for every checkout on the machine: with paths taken relative to the checkout,
# a fresh clone builds from what another clone compiled.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/quorvantis/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

ifeq ($(SANITIZE),)
MODULE_DIR := $(CURDIR)/python/quorvantis
PY_PATH := $(CURDIR)/python
PY_PRELOAD :=
PYTEST_FLAGS := -q
else
MODULE_DIR := $(CURDIR)/$(BUILD)/python/quorvantis
PY_PATH := $(CURDIR)/$(BUILD)/python
# The interpreter is not instrumented: load the sanitizer runtime (and the C++ runtime it intercepts
# exceptions through) before it. Reports that are no race of ours (inside the interpreter, or SQLite's
# own by design) are suppressed by name in tests/tsan.supp, each with its reason; every other race is
# reported and fails the run.
PY_PRELOAD := LD_PRELOAD="$(shell g++ -print-file-name=lib$(if $(filter thread,$(SANITIZE)),tsan,asan).so) $(shell g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp"
# A finding of the undefined-behaviour checks stops the program; say where it was reached from.
export UBSAN_OPTIONS ?= print_stacktrace=1
# A sanitizer writes its report to file descriptor 2 and may end the process right after; pytest's
# default capture holds that descriptor in a temporary file per test, which dies with the process.
# Nothing is captured here, so the report reaches the log (capturing only sys.stderr would not do:
# a library handing sys.stderr to a child process needs a real descriptor), and the verbose lines
# name the test that was running when the process ended.
PYTEST_FLAGS := -v --capture=no
endif

.PHONY: deps configure build build-report test test-cpp test-python run bench fuzz format clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON) -DSANITIZE=$(SANITIZE) \
	  -DQUORVANTIS_MODULE_DIR=$(MODULE_DIR) >/dev/null

# Wall time and the CPU seconds of every compiler and linker the build ran.
build: configure
	@bash -c 'TIMEFORMAT="build time: %0R s wall, %0U s user + %0S s system CPU"; \
	  time cmake --build $(BUILD) -j $(JOBS)'
ifneq ($(SANITIZE),)
	@mkdir -p $(MODULE_DIR) && cp python/quorvantis/*.py python/quorvantis/py.typed $(MODULE_DIR)/
endif

# The slowest compile and link steps of the last build, to see a slow file when it lands.
build-report:
	@scripts/build-report $(BUILD)

test: test-cpp test-python

# Both suites run what `build` made, also under `make -j`.
test-cpp test-python: build

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	PYTHONPATH=$(PY_PATH) QUORVANTIS_TEST_MODULES=$(CURDIR)/$(BUILD)/testing $(PY_PRELOAD) \
	  $(PYTHON) -m pytest $(PYTEST_FLAGS) tests/python

run: build
	PYTHONPATH=$(PY_PATH) $(PYTHON) examples/quickstart.py $(ARGS)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done
	@for b in bench/*.py; do [ -e "$$b" ] || continue; echo "== $$b"; PYTHONPATH=$(PY_PATH):$(CURDIR)/$(BUILD)/testing $(PYTHON) $$b; done

# The libFuzzer targets of fuzz/, built with clang in a tree of their own and run one after another
# for FUZZ_SECONDS each (FUZZ_TARGETS picks some). `make test` only replays their inputs.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-19
FUZZ_CC ?= clang-19
fuzz:
	@./scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DQUORVANTIS_FUZZ=ON \
	  -DQUORVANTIS_BUILD_TESTS=OFF -DQUORVANTIS_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(PYTHON) \
	  -DQUORVANTIS_MODULE_DIR=$(CURDIR)/$(FUZZ_BUILD)/python >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format:
	@find src bench -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build build-* python/quorvantis/_native*.so
