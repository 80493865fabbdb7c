# read_regions: BED, GTF and GFF files written here, read into region tables.

skip_if_not_installed("rtracklayer")
# Under valgrind these would only slow the run: the files are read by
# rtracklayer's code, not this library's.
skip_if(under_valgrind(), "the files are read by rtracklayer's code")

# Regions with 1-based inclusive coordinates, names and strands.
region_fixture <- function(n = 12, seed = 2) {
  set.seed(seed)
  start <- sort(sample(seq(1, 50000, by = 7), n))
  data.frame(chr = sample(c("chr1", "chr2", "chrX"), n, replace = TRUE),
             start = as.double(start), stop = as.double(start + sample(50:5000, n)),
             name = sprintf("gene%02d", seq_len(n)),
             strand = sample(c("+", "-"), n, replace = TRUE), stringsAsFactors = FALSE)
}

write_lines <- function(lines, ext) {
  file <- tempfile(fileext = ext)
  con <- if (grepl("\\.gz$", ext)) gzfile(file, "w") else file(file, "w")
  writeLines(lines, con)
  close(con)
  file
}

# BED lines of the regions: 0-based starts, as many columns as asked.
bed_lines <- function(r, columns) {
  cols <- list(r$chr, format(r$start - 1, scientific = FALSE, trim = TRUE),
               format(r$stop, scientific = FALSE, trim = TRUE), r$name,
               seq_len(nrow(r)) * 10, r$strand)
  if (columns == 12) {
    # Two blocks: one at the start, one ending at the stop.
    len <- r$stop - r$start + 1
    first <- pmin(20, len)
    cols <- c(cols, list(format(r$start - 1, scientific = FALSE, trim = TRUE),
                         format(r$stop, scientific = FALSE, trim = TRUE), "0,0,0", 2,
                         paste0(first, ",", 20, ","), paste0("0,", len - 20, ",")))
  }
  do.call(paste, c(cols[seq_len(columns)], sep = "\t"))
}

test_that("BED files of 3, 6 and 12 columns give their regions, gzip or not", {
  r <- region_fixture()
  for (columns in c(3, 4, 6, 12)) {
    for (ext in c(".bed", ".bed.gz")) {
      lines <- bed_lines(r, columns)
      if (columns == 6) lines <- c("track name=genes", lines)
      file <- write_lines(lines, ext)
      got <- read_regions(file)
      expect_identical(names(got), c("chr", "start", "stop", "name", "strand"))
      expect_identical(got$chr, r$chr)
      expect_identical(got$start, r$start)
      expect_identical(got$stop, r$stop)
      expect_identical(got$name, if (columns >= 4) r$name else rep(NA_character_, nrow(r)))
      expect_identical(got$strand, if (columns >= 6) r$strand else rep("*", nrow(r)))
      gr <- read_regions(file, as = "GRanges")
      expect_identical(as.double(GenomicRanges::start(gr)), r$start)
      expect_identical(as.character(GenomicRanges::seqnames(gr)), r$chr)
      unlink(file)
    }
  }
})

# Promoters as the regions' own arithmetic gives them, for checking.
promoters_of <- function(r, up, down) {
  tss <- ifelse(r$strand == "-", r$stop, r$start)
  start <- ifelse(r$strand == "-", tss - down + 1, tss - up)
  stop <- ifelse(r$strand == "-", tss + up, tss + down - 1)
  data.frame(chr = r$chr, start = pmax(start, 1), stop = stop, name = r$name,
             strand = r$strand, stringsAsFactors = FALSE)
}

# A GTF with genes, two transcripts per gene (the second sharing the gene's
# TSS, the first starting 100 bases inside) and an exon per transcript.
gtf_lines <- function(r, gene_lines = TRUE, gene_names = TRUE) {
  attrs <- function(i, tx = NULL) {
    a <- sprintf("gene_id \"G%d\";", i)
    if (!is.null(tx)) a <- paste(a, sprintf("transcript_id \"T%d.%d\";", i, tx))
    if (gene_names) a <- paste(a, sprintf("gene_name \"%s\";", r$name[i]))
    if (!is.null(tx) && gene_names) a <- paste(a, sprintf("transcript_name \"%s-%d\";", r$name[i], tx))
    a
  }
  line <- function(i, type, start, stop, a) {
    paste(r$chr[i], "test", type, format(start, scientific = FALSE), format(stop, scientific = FALSE),
          ".", r$strand[i], ".", a, sep = "\t")
  }
  out <- character()
  for (i in seq_len(nrow(r))) {
    inner <- if (r$strand[i] == "+") c(r$start[i] + 100, r$stop[i]) else c(r$start[i], r$stop[i] - 100)
    if (gene_lines) out <- c(out, line(i, "gene", r$start[i], r$stop[i], attrs(i)))
    out <- c(out, line(i, "transcript", inner[1], inner[2], attrs(i, 1)),
             line(i, "exon", inner[1], inner[2], attrs(i, 1)),
             line(i, "transcript", r$start[i], r$stop[i], attrs(i, 2)),
             line(i, "exon", r$start[i], r$start[i] + 30, attrs(i, 2)),
             line(i, "exon", r$stop[i] - 30, r$stop[i], attrs(i, 2)))
  }
  c("#!genome-build test", out)
}

test_that("GTF files give genes, transcripts and promoters, strand respected", {
  r <- region_fixture()
  r$start[1] <- 150  # its promoter would reach before base 1
  r$strand[1] <- "+"
  for (ext in c(".gtf", ".gtf.gz")) {
    file <- write_lines(gtf_lines(r), ext)
    genes <- read_regions(file)
    expect_identical(genes, r)
    tx <- read_regions(file, feature = "transcripts")
    plus <- r$strand == "+"
    expect_identical(tx$name, as.vector(rbind(paste0(r$name, "-1"), paste0(r$name, "-2"))))
    expect_identical(tx$start[c(FALSE, TRUE)], r$start)
    expect_identical(tx$start[c(TRUE, FALSE)], ifelse(plus, r$start + 100, r$start))
    expect_identical(tx$stop[c(TRUE, FALSE)], ifelse(plus, r$stop, r$stop - 100))

    prom <- read_regions(file, feature = "promoters", upstream = 500, downstream = 50)
    inner <- r
    inner$start <- ifelse(plus, r$start + 100, r$start)
    inner$stop <- ifelse(plus, r$stop, r$stop - 100)
    want <- rbind(promoters_of(inner, 500, 50), promoters_of(r, 500, 50))
    want <- want[as.vector(rbind(seq_len(nrow(r)), nrow(r) + seq_len(nrow(r)))), ]
    rownames(want) <- NULL
    expect_identical(prom, want)
    expect_identical(prom$start[2], 1)
    unlink(file)
  }
})

test_that("GTF files without gene or transcript lines give the spans of their ids", {
  r <- region_fixture(seed = 6)
  lines <- gtf_lines(r, gene_lines = FALSE, gene_names = FALSE)
  lines <- lines[!grepl("\ttranscript\t", lines)]
  file <- write_lines(lines, ".gtf")
  genes <- read_regions(file)
  want <- r
  want$name <- sprintf("G%d", seq_len(nrow(r)))
  expect_identical(genes, want)
  tx <- read_regions(file, feature = "transcripts")
  expect_identical(tx$name, as.vector(rbind(sprintf("T%d.1", seq_len(nrow(r))),
                                            sprintf("T%d.2", seq_len(nrow(r))))))
  # Promoters of transcripts sharing a gene are named by the gene.
  prom <- read_regions(file, feature = "promoters", upstream = 10, downstream = 10)
  expect_identical(unique(prom$name), want$name)
  only_exons <- write_lines(sub("gene_id \"G[0-9]+\"; transcript_id \"[^\"]+\";", "x \"1\";",
                                lines), ".gtf")
  expect_error(read_regions(only_exons), "has no genes: no gene lines and no gene_id attributes")
  unlink(c(file, only_exons))
})

test_that("GFF3 genes and mRNAs are named by Name and find their gene through Parent", {
  r <- region_fixture(n = 5, seed = 9)
  lines <- "##gff-version 3"
  for (i in seq_len(nrow(r))) {
    lines <- c(lines,
      paste(r$chr[i], "test", "gene", r$start[i], r$stop[i], ".", r$strand[i], ".",
            sprintf("ID=gene%d;Name=%s", i, r$name[i]), sep = "\t"),
      paste(r$chr[i], "test", "mRNA", r$start[i], r$stop[i], ".", r$strand[i], ".",
            sprintf("ID=tx%d;Parent=gene%d", i, i), sep = "\t"))
  }
  # Non-coding genes and their transcripts, as Ensembl writes them, count too;
  # exons (children of transcripts) do not.
  lines <- c(lines,
    paste("chr2", "test", "ncRNA_gene", 100, 900, ".", "-", ".", "ID=gene9;Name=LINC9", sep = "\t"),
    paste("chr2", "test", "lnc_RNA", 150, 900, ".", "-", ".", "ID=tx9;Parent=gene9", sep = "\t"),
    paste("chr2", "test", "exon", 150, 300, ".", "-", ".", "Parent=tx9", sep = "\t"))
  nc <- data.frame(chr = "chr2", start = 100, stop = 900, name = "LINC9", strand = "-")
  file <- write_lines(lines, ".gff3")
  expect_identical(read_regions(file), rbind(r, nc))
  tx <- read_regions(file, feature = "transcripts")
  expect_identical(tx$name, c(sprintf("tx%d", seq_len(5)), "tx9"))
  expect_identical(tx$start[6], 150)
  r <- rbind(r, transform(nc, start = 150))
  prom <- read_regions(file, feature = "promoters", upstream = 100, downstream = 100)
  expect_identical(prom, promoters_of(r, 100, 100))
  unlink(file)
})

test_that("regions from a file go into the region functions; a set trims and filters them", {
  set.seed(3)
  lens <- c(chr1 = 20000, chr2 = 12000)
  nb <- sum(ceiling(lens / 100))
  s1 <- genome_set(100, lens, stats::rpois(nb, 20), stats::runif(nb))
  r <- data.frame(chr = c("chr1", "chr2", "chrM", "chr2", "chr1"),
                  start = c(1001, 501, 1, 11501, 25000), stop = c(4000, 900, 200, 13000, 26000),
                  name = c("a", "b", "m", "c", "z"), strand = c("+", "-", "+", "+", "-"),
                  stringsAsFactors = FALSE)
  file <- write_lines(bed_lines(r, 6), ".bed")
  msgs <- testthat::capture_messages(got <- read_regions(file, set = s1))
  expect_match(msgs[1], "1 region on chromosomes the genome set does not have \\(chrM\\) left out")
  expect_match(msgs[2], "1 region starting beyond the end of chr1 left out")
  expect_identical(got$name, c("a", "b", "c"))
  expect_identical(got$stop, c(4000, 900, 12000))
  gr <- suppressMessages(read_regions(file, set = s1, as = "GRanges"))
  expect_identical(as.double(GenomeInfoDb::seqlengths(gr)), s1@chr_lengths)
  statistics <- function(p) as.data.frame(p)[, stats_columns]
  expect_identical(statistics(roi_profile(s1, regions = gr, progress = FALSE)),
                   statistics(roi_profile(s1, regions = got, progress = FALSE)))
  genes <- data.frame(chr = "chr1", start = 3500, stop = 3600, gene = "g")
  expect_identical(annotate_regions(gr, genes, progress = FALSE)$stop, 4000)

  cases <- list(
    list(quote(read_regions(tempfile(fileext = ".bed"))), "does not exist"),
    list(quote(read_regions(file, feature = "exons")), "`feature` must be one of"),
    list(quote(read_regions(file, upstream = -1)), "`upstream` must be a single whole number"),
    list(quote(read_regions(file, as = "list")), "`as` must be one of"),
    list(quote(read_regions(file, format = "VCF")), "`format` must be \"BED\", \"GTF\" or \"GFF\""),
    list(quote(read_regions(write_lines("x", ".txt"))), "cannot tell the format")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  unlink(file)
})
