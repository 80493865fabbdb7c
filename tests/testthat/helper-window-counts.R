# The plain-R oracle of window_counts(): the accepted reads of
# ref_fragments(), clipped to their chromosome, as GRanges, counted by
# GenomicRanges::countOverlaps over windows and background bins made with
# GenomicRanges.
ref_window_counts <- function(libraries, chr_lengths, width, spacing, background, min_count,
                        strand = "both", blacklist = NULL, bam = TRUE, ...) {
  si <- GenomeInfoDb::Seqinfo(names(chr_lengths), chr_lengths)
  windows <- do.call(c, lapply(names(chr_lengths), function(chr) {
    starts <- seq(1, chr_lengths[[chr]], by = spacing)
    GenomicRanges::GRanges(chr, IRanges::IRanges(starts, pmin(starts + width - 1, chr_lengths[[chr]])),
                           seqinfo = si)
  }))
  bins <- GenomicRanges::tileGenome(si, tilewidth = background, cut.last.tile.in.chrom = TRUE)
  reads <- lapply(libraries, function(lib) {
    f <- ref_fragments(lib, chr_lengths, bam = bam, ...)
    L <- chr_lengths[f$chr]
    s <- pmax(f$start, 0)
    e <- pmin(f$end, L)
    keep <- e > s
    if (strand != "both") keep <- keep & f$reverse == (strand == "reverse")
    g <- GenomicRanges::GRanges(f$chr[keep], IRanges::IRanges(s[keep] + 1, e[keep]), seqinfo = si)
    if (!is.null(blacklist)) g <- g[!IRanges::overlapsAny(g, blacklist, ignore.strand = TRUE)]
    g
  })
  counts <- sapply(reads, function(g) GenomicRanges::countOverlaps(windows, g, ignore.strand = TRUE))
  bg <- sapply(reads, function(g) GenomicRanges::countOverlaps(bins, g, ignore.strand = TRUE))
  keep <- rowSums(counts) >= min_count
  list(windows = windows[keep], counts = unname(counts[keep, , drop = FALSE]),
       bins = bins, background = unname(bg), totals = vapply(reads, length, 1))
}

# window_counts without progress.
wc <- function(...) window_counts(..., progress = FALSE)

# The counts, ranges and totals of a result against the oracle.
expect_window_counts <- function(x, ref, info = NULL) {
  expect_identical(unname(SummarizedExperiment::assay(x, "counts")), matrix(as.integer(ref$counts), ncol = ncol(ref$counts)),
                   info = info)
  expect_identical(IRanges::ranges(SummarizedExperiment::rowRanges(x)), IRanges::ranges(ref$windows), info = info)
  expect_identical(as.character(GenomicRanges::seqnames(SummarizedExperiment::rowRanges(x))),
                   as.character(GenomicRanges::seqnames(ref$windows)), info = info)
  # The windows are built without the constructors' checks: the same object
  # as the constructors make, and a valid one.
  r <- SummarizedExperiment::rowRanges(x)
  expect_identical(r, GenomicRanges::GRanges(as.character(GenomicRanges::seqnames(r)),
                                             IRanges::IRanges(GenomicRanges::start(r),
                                                              width = GenomicRanges::width(r)),
                                             seqinfo = GenomeInfoDb::seqinfo(r)), info = info)
  expect_true(methods::validObject(r, complete = TRUE), info = info)
  bg <- S4Vectors::metadata(x)$background
  expect_identical(unname(SummarizedExperiment::assay(bg, "counts")),
                   matrix(as.integer(ref$background), ncol = ncol(ref$background)), info = info)
  expect_identical(IRanges::ranges(SummarizedExperiment::rowRanges(bg)), IRanges::ranges(ref$bins), info = info)
  expect_identical(x$totals, as.double(ref$totals), info = info)
}
