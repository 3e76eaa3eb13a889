# Thin wrapper around the CMake presets.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps build run test package asan tsan bench format clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/nordvella $(ARGS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The Debian package build/nordvella_<version>_<arch>.deb, from its own packaged-mode build in build-package/.
package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cd build-package && cpack --config CPackConfig.cmake
	mkdir -p build && cp build-package/nordvella_*.deb build/

asan:
	$(MAKE) test PRESET=asan

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: build
	cmake --build --preset default --target benchmarks -j $(JOBS)
	@bash bench/run.sh build

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-package
