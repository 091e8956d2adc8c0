# make run   installs what is missing, builds in build/ and opens the window
# make test  the same set-up, then every test, headless
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	QT_MEDIA_BACKEND=gstreamer ./$(BUILD)/app/tamblework

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen QT_MEDIA_BACKEND=gstreamer ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
