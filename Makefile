# The front door. `make demo` runs the program's main job, `make test` runs
# every test, `make release` makes a help desk's signed program; each installs
# what is missing first.
SHELL := /bin/bash
export ZQ_DEPS ?= /var/cache/zq-support

.PHONY: all setup build build-linux build-windows test demo fuzz bench release clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@bash scripts/build.sh test-linux test-windows

build-linux:
	@bash scripts/build.sh test-linux

build-windows:
	@bash scripts/build.sh test-windows

test: setup
	@bash scripts/test.sh

# The demo installs only what it needs; the Windows build's set-up comes with `make test`.
demo:
	@bash scripts/setup.sh demo
	@bash scripts/demo.sh

fuzz: setup
	@bash scripts/fuzz.sh

bench: setup
	@bash scripts/bench.sh

# Settings and signing settings come as variables: see scripts/release.sh.
# A password in make's environment or on its command line would reach every
# program it starts (apt, dpkg's scripts, the build): it is refused before any
# of them runs.
release:
	$(if $(filter-out undefined,$(origin ZQ_SIGN_PASSWORD)),$(error ZQ_SIGN_PASSWORD is set: make would hand it to every program it starts. Unset it, then give the password in a file (ZQ_SIGN_PASSWORD_FILE) or type it when asked))
	@bash scripts/setup.sh windows-build
	@bash scripts/release.sh

clean:
	rm -rf build
