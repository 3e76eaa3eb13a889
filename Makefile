# Thin wrapper around the CMake presets.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps test-deps build run test package asan tsan bench check-clang-format format format-check clean

# What building, running and packaging need; the test peers (desktops, browser, SMTP server, rclone) come with
# test-deps, which only the tests, the benchmarks and CI install.
deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-test-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/nordvella $(ARGS)

test: test-deps build
	ctest --preset $(PRESET) -j $(JOBS)

# The Debian package build/nordvella_<version>_<arch>.deb, from its own packaged-mode build in build-package/.
package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cd build-package && cpack --config CPackConfig.cmake
	mkdir -p build && cp build-package/nordvella_*.deb build/

asan:
	$(MAKE) test PRESET=asan

tsan: test-deps deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: test-deps build
	cmake --build --preset default --target benchmarks -j $(JOBS)
	@bash bench/run.sh build

# The formatter is pinned to clang-format 14 (Debian 12's): another version lays out the same code differently.
# The Unicode table is generated (scripts/gen_unicode_alnum.py) and keeps the generator's layout.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
FORMAT_FILES = find src tests bench \( -name '*.cpp' -o -name '*.hpp' \) ! -name unicode_alnum_table.cpp \
	! -path '*/node_modules/*' | sort

check-clang-format:
	@[ -n "$(CLANG_FORMAT)" ] || { echo "clang-format 14 is not installed (make test-deps)" >&2; exit 1; }
	@v=$$($(CLANG_FORMAT) --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p'); \
	[ "$$v" = 14 ] || { echo "$(CLANG_FORMAT) is version $$v; the project's formatting is clang-format 14's" >&2; exit 1; }

format: check-clang-format
	$(FORMAT_FILES) | xargs $(CLANG_FORMAT) -i

# Fails listing every file that `make format` would change.
format-check: check-clang-format
	@out=$$($(FORMAT_FILES) | xargs $(CLANG_FORMAT) --dry-run -Werror 2>&1) && exit 0; \
	files=$$(printf '%s\n' "$$out" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u); \
	if [ -n "$$files" ]; then printf 'not formatted: %s\n' $$files; else printf '%s\n' "$$out" >&2; fi; \
	echo "run 'make format' (clang-format 14) and commit the result" >&2; exit 1
