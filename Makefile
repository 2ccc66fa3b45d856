# Two entry points: `make run` and `make test`. Both install what is missing first.
# `make packages` installs only the missing Debian packages (as root), so the
# build can run as yourself. `make install` puts the programs, the launcher,
# the icon and the metainfo under PREFIX; `make uninstall` takes them away.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: setup packages configure build test run install uninstall clean

setup:
	bash scripts/setup.sh

packages:
	bash scripts/setup.sh --packages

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
	else echo "run: $(BUILD)/src/app/quorvel is missing: the build did not make it (see its output above)"; exit 1; fi

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	bash scripts/uninstall.sh $(BUILD) $(PREFIX)

clean:
	rm -rf $(BUILD)
