# Two front doors:
#   make demo   set everything up, build the package (host target) and run the demo
#   make test   set everything up, build host, emulated and cuda targets, run every test
#               (the documentation's gallery and its -W build included)
#   make docs   the documentation site, into build/docs
#
# Everything is installed from Debian's and PyPI's registries on first use.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := help

# CPython 3.13 when the machine has it, else 3.12 (the pinned numpy and scipy
# need 3.12 or newer), else python3, which `make venv` then checks.
PYTHON_BOOTSTRAP ?= $(firstword $(wildcard /root/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 \
  /usr/local/bin/python3.13 /root/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12) $(shell command -v python3))
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= 2
DEBIAN_PACKAGES := cmake g++ make libboost-context-dev libsuitesparse-dev libopenblas0-openmp libgtest-dev liblemon-dev
SITE = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
# The cuda target's compiler: nvcc of the CUDA release in requirements-cuda.txt
# (PyPI), whose headers and runtime sit beside it, not the machine's toolkit.
NVCC = $(SITE)/nvidia/cu13/bin/nvcc

# pip keeps no cache: on a fresh machine it would only hold a second copy of
# every wheel (about 3 GB of them for PyTorch), and disks here can be small.
PIP_INSTALL = $(PY) -m pip install -q --disable-pip-version-check --no-cache-dir

CMAKE_PY = -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: help demo test deps venv venv-cuda venv-torch install build-host build-emulated build-cuda \
        test-cpp test-python venv-docs docs test-docs test-wheel test-pot tsan sanitize fuzz bench clean

help:
	@echo "make demo   - set up, build and run the demo (host target)"
	@echo "make test   - set up, build every target and run every test"
	@echo "make docs   - the documentation site, into build/docs (runs the gallery)"
	@echo "make bench  - benchmarks against POT (bench/)"
	@echo "make tsan   - the C++ suites of the host target under ThreadSanitizer"
	@echo "make fuzz   - the fuzz campaign over every Python entry point (host and emulated)"
	@echo "make sanitize - host and emulated targets, C++ suites and pytest, under ASan and UBSan"

# ------------------------------------------------------------------ set-up

deps: build/.deps-stamp
build/.deps-stamp:
	@mkdir -p build
	@if ! dpkg -s $(DEBIAN_PACKAGES) >/dev/null 2>&1; then \
	  echo "Installing Debian packages: $(DEBIAN_PACKAGES)"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $(DEBIAN_PACKAGES); \
	fi
	@touch $@

venv: $(VENV)/.stamp
$(VENV)/.stamp: requirements.txt | build/.deps-stamp
	@$(PYTHON_BOOTSTRAP) -c 'import sys; sys.exit(sys.version_info < (3, 12))' || \
	  { echo "Python 3.12 or newer is needed (found $(PYTHON_BOOTSTRAP)); set PYTHON_BOOTSTRAP=/path/to/python3.12+"; exit 1; }
	test -x $(PY) || $(PYTHON_BOOTSTRAP) -m venv $(VENV)
	$(PIP_INSTALL) -r requirements.txt
	@touch $@

# Headers and libraries the cuda target compiles against (no dependencies pulled).
venv-cuda: $(VENV)/.stamp-cuda
$(VENV)/.stamp-cuda: requirements-cuda.txt $(VENV)/.stamp
	$(PIP_INSTALL) --no-deps -r requirements-cuda.txt
	@touch $@

# PyTorch for the _gpu_torch module: make test installs it before it
# configures any build (about 4.7 GB with PyTorch's CUDA libraries, a minute
# or two); make demo does without it. requirements-torch.txt pins every
# package PyTorch needs, so each is installed on its own and without its
# dependencies: the disk then holds one downloaded wheel at a time, not all
# 2.5 GB of them beside what is already installed.
venv-torch: $(VENV)/.stamp-torch
$(VENV)/.stamp-torch: requirements-torch.txt $(VENV)/.stamp
	grep -E '^[^#[:space:]]' requirements-torch.txt | while read -r pin; do $(PIP_INSTALL) --no-deps "$$pin"; done
	$(PY) -c 'import torch'
	@touch $@

# The documentation site's tools and the gallery's data sets
# (requirements-docs.txt); its gradient example needs PyTorch too.
venv-docs: $(VENV)/.stamp-docs
$(VENV)/.stamp-docs: requirements-docs.txt $(VENV)/.stamp
	$(PIP_INSTALL) -r requirements-docs.txt
	@touch $@

ifneq ($(filter test docs,$(MAKECMDGOALS)),)
build-host build-emulated build-cuda: venv-torch
endif

# ------------------------------------------------------------------- builds

# The package as users install it (host target).
install: venv
	$(PIP_INSTALL) --no-build-isolation .

# Test builds: the extension module and the C++ tests, staged under
# build/<target>/stage so that pytest can import exactly that build.
define cmake_target
	cmake -S . -B build/$(1) -DVELMORA_TARGET=$(1) -DVELMORA_BUILD_TESTS=ON $(CMAKE_PY) $(2) >/dev/null
	cmake --build build/$(1) -j $(JOBS)
	cmake --install build/$(1) --prefix build/$(1)/stage >/dev/null
endef

build-host: venv
	$(call cmake_target,host,)

# The emulated build also runs the launcher cross-check against the host
# build's launchers (tests/cpp/xcheck), so it comes second.
build-emulated: build-host
	$(call cmake_target,emulated,-DVELMORA_XCHECK_HOST_LIB=$(CURDIR)/build/host/tests/cpp/xcheck/velmora_xcheck_host.so)

# cuda: compiled and linked for one architecture, CI's (VELMORA_CUDA_ARCHS=release
# builds every supported one, as a user's pip install does); nothing runs
# without a GPU. A cache made with
# another nvcc (the machine's toolkit, before the toolchain came from PyPI)
# is started afresh: CMake's own restart after a compiler change fails.
build-cuda: venv-cuda
	@if [ -f build/cuda/CMakeCache.txt ] && \
	  ! grep -q '^CMAKE_CUDA_COMPILER:[A-Z]*=$(NVCC)$$' build/cuda/CMakeCache.txt; then \
	  rm -rf build/cuda/CMakeCache.txt build/cuda/CMakeFiles; fi
	cmake -S . -B build/cuda -DVELMORA_TARGET=cuda -DVELMORA_BUILD_TESTS=ON $(CMAKE_PY) \
	  -DCMAKE_CUDA_COMPILER=$(NVCC) -DVELMORA_CUDA_ARCHS=$${VELMORA_CUDA_ARCHS:-ci} \
	  -DVELMORA_CCCL_INCLUDE=$(SITE)/cuda/cccl/headers/include \
	  -DVELMORA_CUDSS_ROOT=$(SITE)/nvidia/cu13 >/dev/null && \
	cmake --build build/cuda -j $(JOBS)

# -------------------------------------------------------------------- runs

demo: install
	$(PY) -m velmora.demo --figure build/velmora-demo.png

test: build-host build-emulated build-cuda venv-docs
	$(MAKE) --no-print-directory test-cpp test-python test-docs test-pot test-wheel

# The cuda wheel as a user installs it: built by pip (CI's one architecture),
# installed with --no-deps into a fresh venv beside the pinned runtime wheels
# it declares (requirements-cuda-runtime.txt) and numpy, and imported there
# (tests/python/test_wheel.py; no GPU is needed to import, and a solve must
# fail with a Python error). The build tree build/wheel-<tag> is kept, so a
# second run only relinks. About 3 min on 2 cores from scratch, 40 s again.
WHEEL_DIST := build/wheel-dist
WHEEL_VENV := build/wheel-venv
NUMPY_PIN = $(shell grep -E '^numpy==' requirements.txt)
test-wheel: venv-cuda venv-torch
	rm -rf $(WHEEL_DIST) $(WHEEL_VENV)
	VELMORA_TARGET=cuda $(PY) -m pip wheel -q --disable-pip-version-check --no-cache-dir --no-build-isolation --no-deps \
	  -w $(WHEEL_DIST) -C cmake.define.CMAKE_CUDA_COMPILER=$(NVCC) -C cmake.define.VELMORA_CUDA_ARCHS=ci \
	  -C cmake.define.VELMORA_CCCL_INCLUDE=$(SITE)/cuda/cccl/headers/include \
	  -C cmake.define.VELMORA_CUDSS_ROOT=$(SITE)/nvidia/cu13 -C build.tool-args=-j$(JOBS) .
	$(PY) -m venv --without-pip $(WHEEL_VENV)
	$(PY) -m pip --python $(WHEEL_VENV)/bin/python install -q --disable-pip-version-check --no-cache-dir --no-deps \
	  $(WHEEL_DIST)/velmora-*.whl -r requirements-cuda-runtime.txt "$(NUMPY_PIN)"
	VELMORA_WHEEL_VENV=$(abspath $(WHEEL_VENV)) VELMORA_WHEEL=$$(ls $(abspath $(WHEEL_DIST))/velmora-*.whl) \
	  $(PY) -m pytest -q -p no:cacheprovider --noconftest tests/python/test_wheel.py

# The emulated suites run twice: under the default schedule and under a
# seeded shuffle of the threads of each block and of the blocks (see
# VELMORA_EMU_SCHEDULE in src/platform/emulator/emulator.h), so that an
# ordering bug the index order happens to hide still fails.
EMU_SECOND_SCHEDULE ?= shuffle:20260101

test-cpp:
	ctest --test-dir build/host --output-on-failure -j $(JOBS)
	ctest --test-dir build/emulated --output-on-failure -j $(JOBS)
	VELMORA_EMU_SCHEDULE=$(EMU_SECOND_SCHEDULE) ctest --test-dir build/emulated --output-on-failure -j $(JOBS)

# tests/fuzz holds the short fixed-seed fuzz run and the fuzz harness's own
# tests (once per target: the shuffled schedule adds nothing to it).
test-python:
	VELMORA_EXPECT_TARGET=host PYTHONPATH=build/host/stage $(PY) -m pytest -q -p no:cacheprovider
	VELMORA_EXPECT_TARGET=host PYTHONPATH=build/host/stage $(PY) -m pytest -q -p no:cacheprovider tests/fuzz
	VELMORA_EXPECT_TARGET=emulated PYTHONPATH=build/emulated/stage $(PY) -m pytest -q -p no:cacheprovider
	VELMORA_EXPECT_TARGET=emulated PYTHONPATH=build/emulated/stage $(PY) -m pytest -q -p no:cacheprovider tests/fuzz
	VELMORA_EMU_SCHEDULE=$(EMU_SECOND_SCHEDULE) VELMORA_EXPECT_TARGET=emulated PYTHONPATH=build/emulated/stage \
	  $(PY) -m pytest -q -p no:cacheprovider

# The documentation site, from the staged host build, into build/docs:
# Sphinx with warnings as errors (-W), so a docstring numpydoc cannot read, a
# public name missing from the API reference or a broken link fails, and
# sphinx-gallery runs every example of docs/examples afresh, headless
# (MPLBACKEND=Agg), each under a time limit of DOCS_EXAMPLE_TIME_LIMIT
# seconds (docs/gallery_hooks.py): an example that fails or runs past it
# fails the build. The run time of each is on its page and in
# build/docs/sg_execution_times.html.
DOCS_EXAMPLE_TIME_LIMIT ?= 30
define sphinx_docs
	rm -rf docs/auto_examples docs/generated docs/sg_execution_times.rst build/docs
	MPLBACKEND=Agg VELMORA_EXAMPLE_TIME_LIMIT=$(DOCS_EXAMPLE_TIME_LIMIT) PYTHONPATH=build/host/stage \
	  $(PY) -m sphinx -b html -W --keep-going -q -d build/docs/.doctrees docs build/docs
	@echo "docs: build/docs/index.html"
endef

docs: build-host venv-docs venv-torch
	$(sphinx_docs)

# make test's part (the host build is already there).
test-docs: venv-docs
	$(sphinx_docs)

# POT's own solver tests (test/test_solvers.py of the sdist of the POT that
# requirements.txt pins, from PyPI) with velmora's solve, solve_sample and
# solve_batch in their place, through tests/pot_suite/pot_plugin.py: every
# expected pass (tests/pot_suite/expected_passes.txt) must pass, and every
# failure must be a NotImplementedError of velmora's. The tests of
# solve_gromov and solve_bary_sample never reach velmora and are left out.
# POT_RECORD=1 rewrites the expected passes.
POT_SUITE := build/pot-suite
POT_VERSION = $(shell $(PY) -c 'import importlib.metadata as m; print(m.version("pot"))')
test-pot: build-host
	@mkdir -p $(POT_SUITE)
	@test -f $(POT_SUITE)/pot-$(POT_VERSION).tar.gz || \
	  $(PY) -m pip download -q --disable-pip-version-check --no-cache-dir --no-deps --no-binary pot pot==$(POT_VERSION) -d $(POT_SUITE)
	tar -xzf $(POT_SUITE)/pot-$(POT_VERSION).tar.gz -C $(POT_SUITE) pot-$(POT_VERSION)/test/test_solvers.py
	cd $(POT_SUITE)/pot-$(POT_VERSION)/test && VELMORA_EXPECT_TARGET=host \
	  PYTHONPATH=$(CURDIR)/build/host/stage:$(CURDIR)/tests/pot_suite $(CURDIR)/$(PY) -m pytest -q -p no:cacheprovider \
	  -p pot_plugin -W ignore::DeprecationWarning test_solvers.py -k "not gromov and not bary" \
	  $(if $(POT_RECORD),--pot-record)

# The host target's C++ suites under ThreadSanitizer: the SPLR candidate
# thread runs beside the driver. libgomp (ours and CHOLMOD's) is not
# instrumented, so its barriers would read as races; OMP_THREAD_LIMIT=1 keeps
# every OpenMP team to its calling thread (CHOLMOD asks for fixed team sizes,
# which OMP_NUM_THREADS does not cap), so the only threads are the ones the
# core starts itself, checked in full without suppressions.
TSAN_FLAGS := -fsanitize=thread -g -O1 -fno-omit-frame-pointer
tsan: venv
	cmake -S . -B build/tsan -DVELMORA_TARGET=host -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_PYTHON=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" \
	  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread $(CMAKE_PY) >/dev/null
	cmake --build build/tsan -j $(JOBS)
	OMP_THREAD_LIMIT=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# The fuzz campaign: 10,000 calls against the host build and 1,000 against
# the emulated one, over every entry point (native solvers, test entries,
# velmora.solve and its siblings, the command line), each call in a worker
# process that may die; counts per entry point and outcome, and every
# failure (false convergence included) with a recipe that replays it.
fuzz: build-host build-emulated
	PYTHONPATH=build/host/stage $(PY) tests/fuzz/run.py --calls 10000 --seed 1
	PYTHONPATH=build/emulated/stage $(PY) tests/fuzz/run.py --calls 1000 --seed 2

# The host and emulated targets under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan-host, build/asan-emulated): the
# extension modules and the C++ tests, then ctest and pytest on both.
#   * RelWithDebInfo with its -O2 taken out, so -O1 holds; pybind11 then
#     neither strips the modules nor links them with LTO.
#   * The kernels of src/cuda take ASan in place of the race check's
#     instrumentation, which GCC cannot combine with it (see CMakeLists.txt);
#     the race check has them in make test.
#   * ctest runs with LeakSanitizer on. Stack-use-after-return detection runs
#     on the host target only: the emulator's fibers would each need a fake
#     stack of their own, and the emulated suites run about 15 times slower.
#   * pytest: the interpreter is not instrumented, so the ASan runtime is
#     preloaded, with libstdc++ (loaded after it, C++ exceptions would meet an
#     unresolved __cxa_throw interceptor); GCC's UBSan runtime is a library of
#     its own, which the modules load. PYTHONMALLOC=malloc puts Python objects
#     on ASan's heap too. The leak check runs once after the tests instead of
#     at exit, where CPython leaves memory of its own behind; conftest.py
#     reports the leaks whose allocation stacks pass through src/.
#   * --capture=sys: a sanitizer report goes to the terminal, not to the
#     capture file of a test whose process it ends.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1
SANITIZE_LINK := -fsanitize=address,undefined
SANITIZE_ASAN := strict_string_checks=1:check_initialization_order=1
SANITIZE_UBSAN := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SANITIZE_PYTEST = $(SANITIZE_UBSAN) ASAN_OPTIONS=$(SANITIZE_ASAN):detect_leaks=1:leak_check_at_exit=0$(1) \
  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
  VELMORA_LEAK_CHECK=1 VELMORA_EXPECT_TARGET=$(2) PYTHONPATH=build/asan-$(2)/stage \
  $(PY) -m pytest -q -p no:cacheprovider --capture=sys

define cmake_sanitize
	cmake -S . -B build/asan-$(1) -DVELMORA_TARGET=$(1) -DVELMORA_BUILD_TESTS=ON $(CMAKE_PY) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_LINK)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_LINK)" \
	  "-DCMAKE_MODULE_LINKER_FLAGS=$(SANITIZE_LINK)" $(2) >/dev/null
	cmake --build build/asan-$(1) -j $(JOBS)
	cmake --install build/asan-$(1) --prefix build/asan-$(1)/stage >/dev/null
endef

sanitize: venv
	$(call cmake_sanitize,host,)
	$(call cmake_sanitize,emulated,-DVELMORA_XCHECK_HOST_LIB=$(CURDIR)/build/asan-host/tests/cpp/xcheck/velmora_xcheck_host.so)
	$(SANITIZE_UBSAN) ASAN_OPTIONS=$(SANITIZE_ASAN):detect_stack_use_after_return=1 \
	  ctest --test-dir build/asan-host --output-on-failure -j $(JOBS)
	$(SANITIZE_UBSAN) ASAN_OPTIONS=$(SANITIZE_ASAN) ctest --test-dir build/asan-emulated --output-on-failure -j $(JOBS)
	$(call SANITIZE_PYTEST,:detect_stack_use_after_return=1,host)
	$(call SANITIZE_PYTEST,,emulated)

# Benchmarks compare with other libraries in the same run (ratios, not
# absolute times). numpy runs unthrottled here: the OpenBLAS variables that
# the machines may set for safety slow it down.
bench: install build-host
	cmake -S . -B build/host -DVELMORA_BUILD_BENCH=ON >/dev/null && cmake --build build/host -j $(JOBS)
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/bench_bcd.py
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/bench_cholesky.py
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/bench_splr.py
	$(PY) bench/profile_splr.py
	$(PY) bench/bench_sparsify.py
	build/host/bench_sparsify_launchers

clean:
	rm -rf build
