# Korvane: `make run` installs what is missing, builds and starts the application;
# `make test` installs what is missing, builds and runs every test suite.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: deps deps-test configure build run test test-fast bench clean

deps:
	@bash scripts/deps.sh

deps-test:
	@bash scripts/deps.sh --test

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what starting needs (the application, the headless host, resources).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kvn_app
	@bash scripts/run.sh $(BUILD)

# Normal build, then ASan+UBSan (a clang build that also links the fuzz targets), then
# TSan, then the fuzz targets for a bounded time.
test: deps-test
	@bash scripts/test.sh

# Only the normal build's tests (quicker while developing).
test-fast: deps-test
	@KVN_STAGES=normal bash scripts/test.sh

# The benchmarks' peers (the ffmpeg and gst-launch CLIs, unzip, python3-websockets) come
# with the test packages.
bench: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/qarn_route.py"; /usr/bin/python3 bench/qarn_route.py --build $(BUILD); \
	  rc=$$?; if [ $$rc -eq 77 ]; then echo "(skipped: needs python3-websockets)"; elif [ $$rc -ne 0 ]; then exit $$rc; fi
	@echo "== bench/idle_memory.py"; /usr/bin/python3 bench/idle_memory.py --build $(BUILD); \
	  rc=$$?; if [ $$rc -eq 77 ]; then echo "(skipped: needs the application and MiniBrowser)"; elif [ $$rc -ne 0 ]; then exit $$rc; fi
	@# The socket benchmark's named peer is a Node `ws` relay; its package goes to the
	@# build folder at benchmark time and is never committed.
	@if command -v node >/dev/null && command -v npm >/dev/null && [ ! -d $(BUILD)/bench-node/node_modules/ws ]; then \
	  npm install --silent --prefix $(BUILD)/bench-node ws; fi
	@if command -v node >/dev/null && [ -d $(BUILD)/bench-node/node_modules/ws ]; then \
	  echo "== bench/realtime_sockets.py"; /usr/bin/python3 bench/realtime_sockets.py --build $(BUILD); \
	else echo "== bench/realtime_sockets.py skipped: needs node and the npm package ws"; fi
	@if command -v node >/dev/null && [ -d $(BUILD)/bench-node/node_modules/ws ]; then \
	  echo "== bench/remote_fanout.py"; /usr/bin/python3 bench/remote_fanout.py --build $(BUILD); \
	  rc=$$?; if [ $$rc -eq 77 ]; then echo "(skipped: needs root for a network namespace)"; elif [ $$rc -ne 0 ]; then exit $$rc; fi; \
	else echo "== bench/remote_fanout.py skipped: needs node and the npm package ws"; fi

clean:
	rm -rf build build-asan build-tsan build-fuzz
