# The two commands of the README:
#   make run    set up (packages, configure, build) and start Tarn
#   make test   set up and run every test, also under the sanitizers
#   make fuzz SECONDS=N   run every fuzz target for N seconds (default 60)
#   make package [MAINTAINER="Name <address>"]   the Debian package, build/tarn_<version>-1_<arch>.deb
.PHONY: run test build bench fuzz package clean

build:
	scripts/setup.sh build

run: build
	./build/tarn $(ARGS)

test: build
	cd build && ctest --output-on-failure -j4
	scripts/setup.sh build-asan -DTARN_SANITIZE=ON -DTARN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j4

bench: build
	bench/run.sh

SECONDS ?= 60
fuzz:
	scripts/fuzz.sh $(SECONDS)

# MAINTAINER="Name <address>" sets the package's Maintainer field (kept in build/).
package:
	scripts/setup.sh build $(if $(MAINTAINER),"-DTARN_PACKAGE_MAINTAINER=$(MAINTAINER)")
	cd build && cpack

clean:
	rm -rf build build-asan build-fuzz
