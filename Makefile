# The two commands of the README, plus benchmarks and the sanitizer build.
# `make test` installs whatever is missing, builds and runs every test.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench asan fuzz clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B "$(BUILD)" $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build "$(BUILD)" -j $(JOBS)

test: build
	@cd "$(BUILD)" && ctest -j $(JOBS) --output-on-failure --timeout 300

demo: build
	@scripts/demo.sh "$(BUILD)"

bench: deps
	@cmake -S . -B "$(BUILD)-bench" -DKOVA_BUILD_BENCH=ON -DKOVA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build "$(BUILD)-bench" -j $(JOBS)
	@scripts/bench.sh "$(BUILD)-bench"

# intercept_tls_get_addr=0: gcc 12's runtime misreads a dynamic TLS block
# that lies 16 bytes past a page boundary and LeakSanitizer crashes at exit
# (tests/test_main.cpp).
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan: deps
	@cmake -S . -B "$(ASAN_BUILD)" -DKOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@$(SAN_ENV) cmake --build "$(ASAN_BUILD)" -j $(JOBS)
	@cd "$(ASAN_BUILD)" && $(SAN_ENV) ctest -j $(JOBS) --output-on-failure --timeout 600

fuzz: deps
	@scripts/fuzz.sh

clean:
	rm -rf "$(BUILD)" "$(ASAN_BUILD)" "$(BUILD)-bench" build-fuzz
