# make run    build and start the engine in the foreground (as root: it binds 80, 443 and /opt/velanx)
# make test   install what is missing, build, run every test layer (unit, integration, e2e)
# make lint   clang-format and clang-tidy over the tree (scripts/lint), with a summary per file
# make bench  side-by-side benchmarks against nginx, HAProxy, Caddy and h2o
#             (make bench-instructions: instructions and modelled L2 misses per request under
#             callgrind, against nginx)

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test unit integration e2e sanitize sanitize-allocator tsan fuzz lint bench bench-instructions format clean

all: build

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/velanx serve

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit integration e2e: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '^$@$$'

# ASan + UBSan build of the unit and integration tests.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DVELANX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -L '^(unit|integration)$$'

# ASan + UBSan build of the unit and integration tests with the executable's allocator linked in
# (the block cache in front of operator new, delete and OpenSSL's allocations), which the plain
# sanitizer build leaves out so that ASan's allocator sees every block. The cache poisons the
# blocks it keeps, so that a use after free of a cached block is reported here too.
sanitize-allocator: deps
	cmake -S . -B build-asan-allocator -G Ninja -DVELANX_SANITIZE=address -DVELANX_TEST_PROCESS_ALLOCATOR=ON \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan-allocator -j $(JOBS)
	cd build-asan-allocator && ctest --output-on-failure -j $(JOBS) -L '^(unit|integration)$$'

# TSan build of the tests of the threaded parts: table snapshots, log writer, control channel,
# worker pool and listener, HTTP server and pooled client, certificate manager, the front, and the
# whole reads and writes under signals from another thread.
TSAN_TESTS = unit_posix_fd_test unit_core_core_server_test unit_log_logger_test unit_log_rotating_writer_test \
             integration_dgramkit_udp_test integration_net_listener_test integration_net_tls_acceptor_test \
             integration_http_h1_http1_server_test integration_http_proxy_reverse_proxy_test \
             integration_acme_cert_manager_test integration_acme_cert_manager_acme_test unit_acme_key_stock_test \
             integration_core_https_front_test integration_http_h2_h2_session_test \
             integration_http_client_upstream_pool_test integration_http_h1_http1_tls_test unit_worker_worker_context_test \
             integration_http_reply_rules_test integration_etcd_etcd_client_test integration_core_cluster_mappings_test \
             integration_acme_cluster_certs_test integration_core_https_front_cluster_test
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DVELANX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -R '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

# libFuzzer targets, each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 30
fuzz: deps
	CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DVELANX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target $$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$$//')
	bash fuzz/run-all build-fuzz $(FUZZ_SECONDS)

# Needs the configured build dir (its compile_commands.json), not a finished build.
lint: deps $(BUILD)/build.ninja
	bash scripts/lint $(BUILD)

bench: build
	bash scripts/install-deps --bench
	bash bench/run

# Instructions and modelled L2 misses per request under callgrind, nginx and velanx side by side
# (slow, but steady).
bench-instructions: build
	bash scripts/install-deps --bench
	bash bench/run --instructions

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-asan-allocator build-tsan build-fuzz
