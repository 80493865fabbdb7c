# Everything a fresh machine needs goes through `setup`.
LIB ?= $(CURDIR)/build/lib
export TOLVAR_LIB = $(LIB)

.PHONY: setup install test demo bench check

setup:
	bash tools/setup.sh

install: setup
	mkdir -p $(LIB)
	R CMD INSTALL --no-test-load -l $(LIB) . > build/install.log 2>&1 || (cat build/install.log; exit 1)

test: install
	Rscript tools/run_tests.R

demo: install
	Rscript -e '.libPaths(c(Sys.getenv("TOLVAR_LIB"), .libPaths())); TOLVAR::tolvar_demo()'

check: setup
	mkdir -p build && cd build && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual TOLVAR_*.tar.gz

# Serial versus BiocParallel profiles; prints the speed-ups with 2 and 4 workers.
.PHONY: bench-parallel
bench-parallel: install
	Rscript bench/bench_parallel.R
