# Everything a fresh machine needs goes through `setup`.
LIB ?= $(CURDIR)/build/lib
export TOLVAR_LIB = $(LIB)

.PHONY: setup install test demo check bench-profile sanitize valgrind

setup:
	bash tools/setup.sh

# The sources compile on every core (R's make reads MAKEFLAGS).
JOBS = -j$$(nproc)
install: setup
	mkdir -p $(LIB) build
	MAKEFLAGS=$(JOBS) R CMD INSTALL --preclean --no-test-load -l $(LIB) . > build/install.log 2>&1 || (cat build/install.log; exit 1)

test: install
	Rscript tools/run_tests.R

demo: install
	Rscript -e '.libPaths(c(Sys.getenv("TOLVAR_LIB"), .libPaths())); TOLVAR::tolvar_demo()'

# Regenerates the demo's FASTA, BAM and GTF files in inst/extdata from the
# built-in example (they are committed; the output is the same on every run).
.PHONY: demo-files
demo-files: install
	Rscript tools/make_demo_files.R

check: setup
	mkdir -p build && cd build && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual TOLVAR_*.tar.gz

bench-profile: install
	Rscript bench/bench_profile.R

# The whole test suite, a process per file as in `make test`, against a build
# under AddressSanitizer and UndefinedBehaviorSanitizer (R itself is not
# instrumented: preload the runtime).
# An allocation too large for the machine fails as in a plain build, with
# R's error, instead of ending the run.
ASAN_LIB = $(CURDIR)/build/asan-lib
sanitize: setup
	mkdir -p $(ASAN_LIB) build
	MAKEFLAGS=$(JOBS) R_MAKEVARS_USER=$(CURDIR)/tools/asan.mk R CMD INSTALL --preclean --no-test-load -l $(ASAN_LIB) . \
	  > build/asan-install.log 2>&1 || (cat build/asan-install.log; exit 1)
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 TOLVAR_LIB=$(ASAN_LIB) TOLVAR_TEST_RUN=sanitize \
	  Rscript tools/run_tests.R

# Every test file that reaches native code under valgrind, each in its own R
# (the files in tools/valgrind-skip.txt never do): any invalid read or write,
# or memory definitely lost, fails the run.
VALGRIND = valgrind --error-exitcode=42 --suppressions=$(CURDIR)/tools/valgrind.supp \
  --leak-check=full --errors-for-leak-kinds=definite \
  --show-leak-kinds=definite
valgrind: install
	TOLVAR_LIB=$(LIB) TOLVAR_TEST_VALGRIND="$(VALGRIND)" Rscript tools/run_tests.R

# Benchmark of annotate (against IRanges and the all-pairs scan) and of
# calibration (against the per-key rescan); prints one table of timings.
.PHONY: bench-annotation
bench-annotation: install
	Rscript bench/bench_annotation.R

# Native statistics on one thread and on eight against vectorised base R and
# against the same profiles through R closures, with identical() checks.
.PHONY: bench-native
bench-native: install
	Rscript bench/bench_native.R

# Serial versus BiocParallel profiles; prints the speed-ups with 2 and 4 workers.
.PHONY: bench-parallel
bench-parallel: install
	Rscript bench/bench_parallel.R

# motif_sites() against Biostrings and the read speed of the file, on a
# generated genome of ~442 Mb (TOLVAR_BENCH_MOTIF_SCALE scales it).
.PHONY: bench-motif
bench-motif: install
	Rscript bench/bench_motif.R
# read_bins against samtools, deeptools, Rsamtools and fread on generated BAM
# and BED files (TOLVAR_BENCH_READS million reads per file, default 20).
.PHONY: bench-reads
bench-reads: install
	Rscript bench/bench_reads.R

# window_counts against GenomicAlignments and samtools view -c on six generated
# BAM files (TOLVAR_BENCH_WINDOW_READS million reads each, default 2).
.PHONY: bench-window-counts
bench-window-counts: install
	Rscript bench/bench_window_counts.R

# Replicated BAM files to differential regions, TOLVAR's route against the same
# by hand (GenomicAlignments, edgeR, GenomicRanges, metapod) on simulated 3 + 3
# libraries with known changed sites: each step's time and peak memory, whether
# counts, kept windows, factors, tables and regions agree, and the regions'
# observed FDR and power over 10 seeds. TOLVAR_BENCH_REPLICATES_SCALE=large for
# 10 M reads per library over 200 Mb (default light: 1 M over 20 Mb).
.PHONY: bench-replicates
bench-replicates: install
	Rscript bench/bench_replicates.R

# Region files (BED with long lines, a GTF) against rtracklayer::import.
.PHONY: bench-regions
bench-regions: install
	Rscript bench/bench_regions.R

# Tracks and GRanges of a human-sized genome against the same by hand, and a
# bin-50 set of chr1-chr2 written by export_track and by rtracklayer (time,
# peak memory, identical files).
.PHONY: bench-tracks
bench-tracks: install
	Rscript bench/bench_tracks.R

# The README's quick start end to end on a human-sized genome (hg19's lengths,
# bins of 50, windows of 500 every 250) and two BAM files of 30 M reads: each
# step's time and peak memory, and the peak over the two sets and the profile.
# TOLVAR_BENCH_REALDATA_SCALE=0.1 TOLVAR_BENCH_REALDATA_READS=3 for a quick run;
# the generated files are kept in $TMPDIR (or /tmp)/tolvar-bench-realdata.
.PHONY: bench-realdata
bench-realdata: install
	Rscript bench/bench_realdata.R

# The quality control against deeptools on hg19-size files (2 x 30 M reads,
# bench-realdata's generators and files, 60000 genes), the same threads on
# both sides: correlation + PCA + fingerprint against multiBamSummary +
# plotCorrelation + plotPCA + plotFingerprint, and the matrix around the genes
# against computeMatrix from bigWig files; times, peak memory and whether the
# numbers agree. TOLVAR_BENCH_QC_SCALE=0.1 TOLVAR_BENCH_QC_READS=3 for a
# quick run; TOLVAR_BENCH_QC_THREADS (default 8).
.PHONY: bench-qc
bench-qc: install
	Rscript bench/bench_qc.R

# Every benchmark, one after the other.
.PHONY: bench
bench: bench-profile bench-native bench-annotation bench-parallel bench-motif bench-reads \
  bench-tracks bench-genome bench-regions

# The threaded kernel (native statistics, records, the pool, the signal matrix,
# the window counts' chunks over stand-in readers)
# built without R
# under ThreadSanitizer and run over random data on 1 to 8 threads: any data
# race, or a result that depends on the number of threads, fails.
.PHONY: tsan
TSAN_SOURCES = tests/native/tsan_driver.cpp src/base/pool.cpp src/stats/moments.cpp \
  src/stats/wilcox.cpp src/stats/lowess.cpp src/windows/native_record.cpp \
  src/qc/matrix.cpp src/qc/bigwig_read.cpp tests/native/tsan_windows.cpp src/reads/windows.cpp
tsan:
	mkdir -p build
	R_LIBDIR=$$(R RHOME)/lib; g++ -std=c++17 -O1 -g -fsanitize=thread -pthread -Isrc \
	  $(TSAN_SOURCES) -L$$R_LIBDIR -lR -lz -Wl,-rpath,$$R_LIBDIR -o build/tsan_driver
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" build/tsan_driver

# A human genome of counts (hg19, bins of 50, 12.4 million windows): every
# variant's time and peak memory, and whether the matrices agree; 8 threads
# against 1 and against writing every page of the result from 8 threads.
# TOLVAR_BENCH_SCALE=0.1 shrinks the chromosomes for a quick run,
# TOLVAR_BENCH_VARIANTS=default_1,default_8 runs those two alone.
.PHONY: bench-genome
bench-genome: install
	Rscript bench/bench_genome.R

# differential_windows() on 1 and 8 workers against edgeR's quasi-likelihood
# calls by hand on simulated replicates (200 k windows, then 1 M, the two
# alternated twice: TOLVAR_BENCH_REPEATS): times, peak memory, identical()
# tables, and the regions' observed FDR and power.
# A cohort over hg19's lengths: window_counts filtering as it counts, 6, 50
# and 200 libraries of 2 M reads (in memory on 8 threads; 200 on disk through
# BatchtoolsParam), against samtools view -c and counting everything then
# filtering; prints the growth table.
.PHONY: bench-cohort
bench-cohort: install
	Rscript bench/bench_cohort.R

.PHONY: bench-replicates-stats
bench-replicates-stats: install
	Rscript bench/bench_replicates_stats.R
