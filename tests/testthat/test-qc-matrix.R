# The signal matrix around regions against deeptools' computeMatrix on the
# same bigWig file (written by pyBigWig with all three kinds of data section
# and gaps), in each mode; the matrix of genome sets against that of the
# bigWig export_track writes of them; reads through read_bins; threads.

dir <- tempfile("qc-matrix")
dir.create(dir)
# The bigWig file of pyBigWig, which comes with deeptools.
have_deeptools <- !under_valgrind() && nzchar(deeptools_python())
bw <- file.path(dir, "t.bw")
if (have_deeptools) run_deeptools("pyBigWig", bw, python = c(
  "import sys, random, pyBigWig",
  "random.seed(4)",
  "bw = pyBigWig.open(sys.argv[1], 'w')",
  "bw.addHeader([('chr1', 30000), ('chr2', 20000), ('chrM', 5000)])",
  "starts, ends, vals, pos = [], [], [], 0",
  "while pos < 30000:",
  "    l = random.randint(1, 120)",
  "    if random.random() < 0.8:",
  "        starts.append(pos); ends.append(min(pos + l, 30000)); vals.append(random.random() * 10)",
  "    pos += l + random.randint(0, 30)",
  "bw.addEntries(['chr1'] * len(starts), starts, ends=ends, values=vals)",
  "bw.addEntries('chr2', 100, values=[random.random() * 5 for _ in range(1900)], span=7, step=10)",
  "ps = sorted(random.sample(range(0, 4990, 7), 600))",
  "bw.addEntries('chrM', ps, values=[random.random() for _ in ps], span=5)",
  "bw.close()"))
# Regions on both strands, near the chromosomes' ends, shorter than a bin,
# on each kind of section.
bed <- data.frame(chr = c("chr1", "chr1", "chr1", "chr1", "chr2", "chr2", "chrM", "chrM", "chr1"),
                  s = c(100, 5000, 29000, 12000, 300, 19000, 200, 4000, 15001),
                  e = c(2000, 5700, 29900, 12013, 1800, 19500, 1400, 4900, 15002),
                  name = paste0("r", 1:9), score = 0,
                  strand = c("+", "-", "+", "-", "-", "+", "-", "+", "+"))
bed_file <- file.path(dir, "r.bed")
utils::write.table(bed, bed_file, sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
regions <- data.frame(chr = bed$chr, start = bed$s + 1, stop = bed$e, name = bed$name,
                      strand = bed$strand)

# computeMatrix's rows as the text it writes (six decimals), NaN as "nan".
as_text <- function(v) {
  t <- matrix(sprintf("%f", v), nrow(v))
  t[is.na(v)] <- "nan"
  t
}
compute_matrix <- function(args, out) {
  run_deeptools("computeMatrix", c(args, "-S", bw, "-R", bed_file, "-p", "1", "-o", out))
  rows <- utils::read.table(gzfile(out), skip = 1, na.strings = "nan", sep = "\t")
  list(names = rows$V4, values = as.matrix(rows[, -(1:6)]))
}

cases <- list(
  list(dt = c("reference-point", "-b", "1000", "-a", "500", "--binSize", "50"),
       ours = list(upstream = 1000, downstream = 500, bin_size = 50)),
  list(dt = c("reference-point", "--referencePoint", "center", "-b", "500", "-a", "1000",
              "--binSize", "20", "--missingDataAsZero", "--skipZeros"),
       ours = list(reference = "centre", upstream = 500, downstream = 1000, bin_size = 20,
                   missing_as_zero = TRUE, skip_zeros = TRUE)),
  list(dt = c("reference-point", "--referencePoint", "TES", "-b", "300", "-a", "700",
              "--binSize", "100", "--averageTypeBins", "median"),
       ours = list(reference = "end", upstream = 300, downstream = 700, bin_size = 100,
                   summary = "median")),
  list(dt = c("scale-regions", "-b", "500", "-a", "300", "-m", "1000", "--unscaled5prime", "100",
              "--unscaled3prime", "200", "--binSize", "50", "--averageTypeBins", "max"),
       ours = list(mode = "scale-regions", upstream = 500, downstream = 300, body = 1000,
                   unscaled_5 = 100, unscaled_3 = 200, bin_size = 50, summary = "max"))
)

test_that("the matrix from a bigWig file is computeMatrix's in every mode", {
  skip_without_deeptools()
  for (i in seq_along(cases)) {
    theirs <- compute_matrix(cases[[i]]$dt, file.path(dir, paste0(i, ".gz")))
    ours <- do.call(signal_matrix, c(list(bw, regions), cases[[i]]$ours))
    expect_identical(ours$regions$name, theirs$names, label = i)
    expect_identical(as_text(ours$matrix), as_text(theirs$values), label = i)
  }
})

# Genome sets and the bigWig files export_track writes of them.
set.seed(8)
lens <- c(chr1 = 30000, chr2 = 20000, chrM = 5000)
nb <- sum(ceiling(lens / 25))
sets <- list(x = genome_set(25, lens, stats::rpois(nb, 5), stats::rgamma(nb, 2)),
             y = genome_set(25, lens, stats::rpois(nb, 5), stats::rgamma(nb, 3)))
set_files <- vapply(names(sets), function(k) {
  export_track(sets[[k]], file.path(dir, paste0(k, ".bw")), what = "normalised")
}, "")

test_that("the matrix of genome sets is that of their bigWig files", {
  files <- set_files
  for (case in cases) {
    from_sets <- do.call(signal_matrix, c(list(sets, regions), case$ours))
    from_files <- do.call(signal_matrix, c(list(unname(files), regions), case$ours))
    # bigWig files hold single floats.
    expect_equal(unname(from_sets$matrix), unname(from_files$matrix), tolerance = 1e-6)
  }
  expect_identical(signal_matrix(sets, regions)$samples, c("x", "y"))
  raw <- signal_matrix(sets$x, regions, value = "raw", upstream = 100, downstream = 100,
                       bin_size = 25)
  # Bins of one base each take their bin's count.
  r1 <- regions[1, ]
  want <- sets$x@genome_raw[(r1$start - 1 - 100) %/% 25 + 1:8]
  expect_equal(unname(raw$matrix[1, ]), want)
})

test_that("reads are counted into bins of the matrix's size first", {
  files <- demo_files()
  genes <- read_regions(files$genes)
  from_reads <- signal_matrix(files$bam, genes, upstream = 1000, downstream = 1000,
                              bin_size = 100, min_mapq = 0)
  sets <- read_bins(files$bam, bin_size = 100, progress = FALSE)
  expect_identical(from_reads$matrix, signal_matrix(sets, genes, upstream = 1000,
                                                    downstream = 1000, bin_size = 100)$matrix)
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old))
  one <- signal_matrix(unname(set_files), regions, mode = "scale-regions", body = 500,
                       bin_size = 10)
  tolvar_threads(5)
  expect_identical(signal_matrix(unname(set_files), regions, mode = "scale-regions", body = 500,
                                 bin_size = 10), one)
})

test_that("the matrix's arguments and files are checked by signal_matrix", {
  bw <- set_files[[1]]
  cut <- file.path(dir, "cut.bw")
  writeBin(readBin(bw, "raw", 3000), cut)
  cases <- list(
    list(args = list(bw, regions, upstream = 15), msg = "`upstream` \\(15\\) must be a multiple of `bin_size` \\(10\\)"),
    list(args = list(bw, regions, unscaled_5 = 10), msg = "`unscaled_5` and `unscaled_3` keep"),
    list(args = list(bw, regions, mode = "scale-regions", body = 0), msg = "`body` must be at least"),
    list(args = list(bw, regions[0, ]), msg = "`regions` holds no region"),
    list(args = list(bw, transform(regions, start = 0)), msg = "region 1 runs from 0"),
    list(args = list(c(bw, bed_file), regions), msg = "mixes bigWig files"),
    list(args = list(bed_file, regions), msg = "`chr_lengths` is needed for BED files"),
    list(args = list(cut, regions), msg = "cut.bw\" has a damaged|cut.bw\" is too short|cut short"),
    list(args = list(bw, regions, summary = "mode"), msg = "`summary` must be")
  )
  for (case in cases) {
    expect_error(do.call(signal_matrix, case$args), paste0("^signal_matrix: .*", case$msg),
                 label = case$msg)
  }
})

unlink(dir, recursive = TRUE)
