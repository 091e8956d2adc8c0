# make run   installs what is missing, builds the program in build/ and opens the window
#            (make run ARGS=clip.mp4 opens it with a source file)
# make test  the same set-up, then every test, headless
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tamblework
	QT_MEDIA_BACKEND=gstreamer ./$(BUILD)/app/tamblework $(ARGS)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen QT_MEDIA_BACKEND=gstreamer ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
