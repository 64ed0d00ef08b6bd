# make test: install what is missing, build, run the C++ and Python tests.
# make demo: the same set-up, then the pelmora command on its built-in demo signal.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp

.PHONY: all setup system-deps install install-test test test-cpp test-python demo bench check-asan check-valgrind clean

all: test

system-deps:
	@scripts/install-system-deps.sh

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# The package is built and installed into the virtual environment; the tests import
# the installed copy, never the source tree.
# `install-test` builds with the private fault-injection hook that the tests use.
install install-test: system-deps $(PY)
	$(PY) -m pip install -q scikit-build-core numpy scipy
	$(PY) -m pip install -q --no-build-isolation \
		-Ccmake.define.PELMORA_FAULT_INJECTION=$(if $(filter install-test,$@),ON,OFF) ".[test]"

setup: install-test

test: install-test test-cpp test-python

test-cpp: system-deps
	cmake -S . -B $(CPP_BUILD) -DPELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(CPP_BUILD) -j 2
	ctest --test-dir $(CPP_BUILD) --output-on-failure

test-python: install-test
	$(VENV)/bin/pytest

# The main job on a built-in demo signal: prints the strongest peaks, writes demo.png.
demo: install
	$(VENV)/bin/pelmora

# Benchmarks against SciPy and the bare FFT; writes docs/benchmarks.md and docs/benchmarks.png.
# Then a zarr store on a two-process dask cluster (docs/benchmarks-dask.md; BENCH_DASK=--full
# for the 2e8-sample signal).
bench: install
	cmake -S . -B build/bench -DPELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j 2
	$(PY) bench/run.py --floor build/bench/bench/fft_floor
	$(PY) bench/dask_run.py $(BENCH_DASK)

# Both test suites under AddressSanitizer and UndefinedBehaviorSanitizer, plus a
# LeakSanitizer run of the engine tests.
check-asan: install-test
	scripts/check-asan.sh

# The engine tests under valgrind's memcheck.
check-valgrind: system-deps
	scripts/check-valgrind.sh

clean:
	rm -rf build $(VENV)
