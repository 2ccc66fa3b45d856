# Two entry points: `make run` and `make test`. Both install what is missing first.
# `make install` puts the programs, the launcher, the icon and the metainfo
# under PREFIX.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: setup configure build test run install clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	python3 scripts/check_layers.py
	python3 scripts/check_failure_texts.py
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: build
	@if [ -x $(BUILD)/src/app/quorvel ]; then exec $(BUILD)/src/app/quorvel; \
	else echo "the desktop program is not built yet; 'make test' runs what exists"; exit 1; fi

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
