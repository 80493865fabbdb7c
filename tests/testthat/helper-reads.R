# Small read files made in code, and a plain-R count of the same reads used as
# the oracle of read_bins().

# Random single-end records over `chr_lengths`: soft clips, insertions,
# deletions and skips in the CIGAR, both strands, varied MAPQ, every flag that
# read_bins drops, and duplicates. A position and strand has one alignment
# span, so which copy of a duplicate survives never changes a count.
random_reads <- function(n, chr_lengths, skips = TRUE, max_deletion = 3) {
  chr <- sample(names(chr_lengths), n, replace = TRUE, prob = chr_lengths)
  len <- chr_lengths[chr]
  # Some reads close to either end of their chromosome.
  pos <- ifelse(stats::runif(n) < 0.1,
                ifelse(stats::runif(n) < 0.5, sample.int(40, n, TRUE), pmax(1, len - sample.int(60, n, TRUE))),
                floor(stats::runif(n, 1, len + 1)))
  reverse <- stats::runif(n) < 0.5
  cigar <- vapply(seq_len(n), function(i) random_cigar(skips, max_deletion), "")
  reads <- data.frame(chr = chr, pos = pos, reverse = reverse, cigar = cigar,
                      stringsAsFactors = FALSE)
  reads <- reads[!duplicated(reads[c("chr", "pos", "reverse")]), ]
  dup <- sample(nrow(reads), nrow(reads) %/% 4, replace = TRUE)
  reads <- rbind(reads, reads[dup, ], reads[dup[seq_len(length(dup) %/% 3)], ])
  m <- nrow(reads)
  reads$mapq <- sample(c(0, 1, 5, 10, 20, 30, 60), m, replace = TRUE)
  extra <- sample(c(0, 4, 256, 512, 1024, 2048), m, replace = TRUE,
                  prob = c(0.7, 0.04, 0.06, 0.04, 0.1, 0.06))
  reads$flag <- ifelse(reads$reverse, 16, 0) + extra
  reads$tlen <- 0
  reads$pnext <- 0
  reads$rnext <- "*"
  reads
}

random_cigar <- function(skips, max_deletion) {
  parts <- character()
  if (stats::runif(1) < 0.2) parts <- c(parts, paste0(sample.int(5, 1), "S"))
  m <- sample(36:50, 1)
  a <- sample(5:(m - 5), 1)
  r <- stats::runif(1)
  if (r < 0.15) {
    parts <- c(parts, paste0(a, "M"), paste0(sample.int(3, 1), "I"), paste0(m - a - 2, "M"))
  } else if (r < 0.3 && max_deletion > 0) {
    parts <- c(parts, paste0(a, "M"), paste0(sample.int(max_deletion, 1), "D"), paste0(m - a, "M"))
  } else if (r < 0.36 && skips) {
    parts <- c(parts, paste0(a, "M"), paste0(sample(50:400, 1), "N"), paste0(m - a, "M"))
  } else {
    parts <- c(parts, paste0(m, "M"))
  }
  if (stats::runif(1) < 0.2) parts <- c(parts, paste0(sample.int(5, 1), "S"))
  paste(parts, collapse = "")
}

# Pairs of 36 bp mates over fragments of 80 to 400 bases, with improper pairs,
# single mapped mates and filtered flags among them.
random_pairs <- function(n, chr_lengths) {
  chr <- sample(names(chr_lengths), n, replace = TRUE, prob = chr_lengths)
  flen <- sample(80:400, n, replace = TRUE)
  start <- floor(stats::runif(n, 1, chr_lengths[chr] - flen + 2))
  # Duplicated fragments and pairs whose mates start at one base.
  dup <- sample(n, n %/% 5)
  same <- sample(n, n %/% 20)
  flen[same] <- 36
  first_rev <- stats::runif(n) < 0.5
  proper <- ifelse(stats::runif(n) < 0.85, 2, 0)
  mk <- function(idx, pos, mpos, rev, mrev, read1, tlen) {
    data.frame(chr = chr[idx], pos = pos, reverse = rev, cigar = "36M",
               mapq = sample(c(0, 10, 30, 60), length(idx), replace = TRUE),
               flag = 1 + proper[idx] + ifelse(rev, 16, 0) + ifelse(mrev, 32, 0) +
                 ifelse(read1, 64, 128) +
                 sample(c(0, 256, 1024, 2048), length(idx), TRUE, c(0.85, 0.05, 0.05, 0.05)),
               tlen = tlen, pnext = mpos, rnext = "=", stringsAsFactors = FALSE)
  }
  idx <- c(seq_len(n), dup)
  left <- start[idx]
  right <- start[idx] + flen[idx] - 36
  # Read 1 is the leftmost mate unless its fragment is on the reverse strand.
  r1_left <- !first_rev[idx]
  pos1 <- ifelse(r1_left, left, right)
  pos2 <- ifelse(r1_left, right, left)
  f <- flen[idx]
  m1 <- mk(idx, pos1, pos2, !r1_left, r1_left, TRUE, ifelse(r1_left, f, -f))
  m2 <- mk(idx, pos2, pos1, r1_left, !r1_left, FALSE, ifelse(r1_left, -f, f))
  rbind(m1, m2)
}

# Bases of the reference a CIGAR covers.
cigar_span <- function(cigar) {
  vapply(regmatches(cigar, gregexpr("[0-9]+[MDN=X]", cigar)),
         function(p) sum(as.numeric(sub("[MDN=X]", "", p))), 1)
}

# Writes the records as a coordinate-sorted, indexed BAM file.
write_bam <- function(reads, chr_lengths, path) {
  skip_if_not_installed("Rsamtools")
  ord <- order(match(reads$chr, names(chr_lengths)), reads$pos)
  reads <- reads[ord, ]
  sam <- sub("\\.bam$", ".sam", path)
  header <- c("@HD\tVN:1.6\tSO:coordinate",
              sprintf("@SQ\tSN:%s\tLN:%.0f", names(chr_lengths), chr_lengths))
  unmapped <- bitwAnd(reads$flag, 4) != 0
  body <- sprintf("r%d\t%d\t%s\t%.0f\t%d\t%s\t%s\t%.0f\t%.0f\t*\t*", seq_len(nrow(reads)),
                  as.integer(reads$flag), reads$chr, reads$pos, as.integer(reads$mapq),
                  ifelse(unmapped, "*", reads$cigar), reads$rnext, reads$pnext, reads$tlen)
  writeLines(c(header, body), sam)
  suppressWarnings(Rsamtools::asBam(sam, sub("\\.bam$", "", path), overwrite = TRUE,
                                    indexDestination = TRUE))
  unlink(sam)
  path
}

# The reads' spans as a BED file (0-based starts), in the records' order.
write_bed <- function(reads, path, strand = TRUE, score = 0) {
  start <- reads$pos - 1
  end <- start + cigar_span(reads$cigar)
  lines <- if (strand) {
    sprintf("%s\t%.0f\t%.0f\tr%d\t%.0f\t%s", reads$chr, start, end, seq_len(nrow(reads)),
            score, ifelse(reads$reverse, "-", "+"))
  } else {
    sprintf("%s\t%.0f\t%.0f", reads$chr, start, end)
  }
  if (grepl("\\.gz$", path)) {
    con <- gzfile(path, "w")
    writeLines(lines, con)
    close(con)
  } else {
    writeLines(lines, path)
  }
  path
}

# The reads (or fragments) read_bins documents as accepted: the same filters,
# duplicates, extension, centring, offset and shift, over records sorted as in
# the file. Returns chr, 0-based half-open start and end (not clipped) and
# strand, with the pairs that gave no fragment, by reason, as attribute
# "dropped". For BED files (`bam = FALSE`) the records' MAPQ stands for the
# score column.
ref_fragments <- function(reads, chr_lengths, extend = 0, shift = 0, paired = FALSE,
                          uniq = 0, uniq_at = "leftmost", min_mapq = 0,
                          drop_duplicates = FALSE, bam = TRUE, flags_include = 0,
                          flags_exclude = 2820, strand = "both", min_fragment = 0,
                          max_fragment = Inf, unpaired = "drop", centre_reads = FALSE,
                          offset = NULL) {
  reads <- reads[order(match(reads$chr, names(chr_lengths)), reads$pos), ]
  reads <- reads[reads$chr %in% names(chr_lengths), ]
  flag <- reads$flag
  keep <- bitwAnd(flag, bitwOr(4, flags_exclude)) == 0 &
    bitwAnd(flag, flags_include) == flags_include & reads$mapq >= min_mapq
  if (drop_duplicates) keep <- keep & bitwAnd(flag, 1024) == 0
  if (!bam) keep <- reads$mapq >= min_mapq
  r <- reads[keep, ]
  flag <- r$flag
  start <- r$pos - 1
  end <- start + cigar_span(r$cigar)
  read_len <- end - start
  rev <- r$reverse
  fragment <- rep(FALSE, nrow(r))
  dropped <- c(not_paired = 0, mate_unmapped = 0, other_chromosome = 0, improper = 0,
               fragment_length = 0)
  if (paired) {
    read1 <- bitwAnd(flag, 64) != 0
    leftmost <- r$pos < r$pnext | (r$pos == r$pnext & read1)
    reason <- ifelse(bitwAnd(flag, 1) == 0, 1,
              ifelse(bitwAnd(flag, 8) != 0, 2,
              ifelse(r$rnext != "=" & r$rnext != r$chr, 3,
              ifelse(bitwAnd(flag, 2) == 0 | r$tlen == 0, 4, 0))))
    tallied <- reason %in% 1:2 | (reason == 3 & read1) | (reason == 4 & leftmost)
    fragment <- reason == 0 & leftmost
    too <- fragment & (abs(r$tlen) < min_fragment | abs(r$tlen) > max_fragment)
    dropped[5] <- sum(too)
    fragment <- fragment & !too
    if (unpaired == "drop") for (k in 1:4) dropped[k] <- sum(tallied & reason == k)
    end[fragment] <- start[fragment] + abs(r$tlen[fragment])
    rev[fragment] <- ifelse(read1, bitwAnd(flag, 16) != 0, bitwAnd(flag, 32) != 0)[fragment]
    ok <- fragment | (reason > 0 & unpaired == "single")
    r <- r[ok, ]; start <- start[ok]; end <- end[ok]; rev <- rev[ok]
    fragment <- fragment[ok]; read_len <- read_len[ok]
  }
  ok <- strand == "both" | rev == (strand == "reverse")
  r <- r[ok, ]; start <- start[ok]; end <- end[ok]; rev <- rev[ok]
  fragment <- fragment[ok]; read_len <- read_len[ok]
  if (uniq > 0) {
    five <- uniq_at == "five_prime"
    key_pos <- ifelse(five & rev, end - 1, start)
    key_other <- ifelse(fragment, ifelse(five & rev, start, end), -1)
    key <- paste(r$chr, key_pos, key_other, rev)
    rank <- stats::ave(seq_along(key), key, FUN = seq_along)
    ok <- rank <= uniq
    r <- r[ok, ]; start <- start[ok]; end <- end[ok]; rev <- rev[ok]
    fragment <- fragment[ok]; read_len <- read_len[ok]
  }
  if (extend > 0) {
    s2 <- ifelse(rev & !fragment, end - extend, start)
    end <- ifelse(rev | fragment, end, start + extend)
    start <- s2
  }
  if (centre_reads) {
    start <- trunc((start + end - read_len) / 2)
    end <- start + read_len
  }
  if (!is.null(offset)) {
    offset <- rep_len(offset, 2)
    n <- end - start
    lo <- if (offset[1] > 0) rep(offset[1] - 1, length(n)) else n + offset[1]
    hi <- if (offset[2] > 0) rep(offset[2], length(n)) else n + offset[2] + 1
    lo <- pmin(pmax(lo, 0), n)
    hi <- pmin(pmax(hi, 0), n)
    ok <- lo < hi
    s2 <- ifelse(rev, end - hi, start + lo)
    end <- ifelse(rev, end - lo, start + hi)
    start <- s2
    r <- r[ok, ]; start <- start[ok]; end <- end[ok]; rev <- rev[ok]
  }
  d <- ifelse(rev, -shift, shift)
  start <- start + d
  end <- end + d
  out <- data.frame(chr = r$chr, start = start, end = end, reverse = rev, stringsAsFactors = FALSE)
  attr(out, "dropped") <- dropped
  out
}

# The plain-R count: the reads of ref_fragments() into bins by the counting
# rule, without the blacklisted bins.
ref_read_bins <- function(reads, chr_lengths, bin_size, ..., count_at = "overlap",
                          mask = NULL) {
  r <- ref_fragments(reads, chr_lengths, ...)
  start <- r$start
  end <- r$end
  rev <- r$reverse
  bins <- ceiling(chr_lengths / bin_size)
  offsets <- c(0, cumsum(bins))
  counts <- numeric(sum(bins))
  counted <- 0
  L <- chr_lengths[r$chr]
  off <- offsets[match(r$chr, names(chr_lengths))]
  for (i in seq_len(nrow(r))) {
    s <- start[i]; e <- end[i]
    if (count_at == "overlap") {
      s <- max(s, 0); e <- min(e, L[i])
      if (s >= e) next
      b <- (s %/% bin_size):((e - 1) %/% bin_size)
    } else {
      if (s >= e) next
      at <- if (count_at == "five_prime") (if (rev[i]) e - 1 else s) else s + (e - s) %/% 2
      if (at < 0 || at >= L[i]) next
      b <- at %/% bin_size
    }
    idx <- off[i] + b + 1
    if (!is.null(mask)) idx <- idx[mask[idx] == 0]
    if (!length(idx)) next
    counts[idx] <- counts[idx] + 1
    counted <- counted + 1
  }
  list(counts = counts, counted = counted, dropped = attr(r, "dropped"))
}

# Per-bin values of a bedGraph written by bamCoverage, whose runs of equal
# bins are merged into one line.
bedgraph_bins <- function(path, chr_lengths, bin_size) {
  bins <- ceiling(chr_lengths / bin_size)
  offsets <- c(0, cumsum(bins))
  out <- numeric(sum(bins))
  bg <- utils::read.table(path, sep = "\t", col.names = c("chr", "start", "end", "value"),
                          colClasses = c("character", "numeric", "numeric", "numeric"))
  for (i in seq_len(nrow(bg))) {
    j <- match(bg$chr[i], names(chr_lengths))
    b <- (bg$start[i] %/% bin_size):((bg$end[i] - 1) %/% bin_size)
    out[offsets[j] + b + 1] <- bg$value[i]
  }
  out
}

# read_bins without a progress bar.
rb <- function(...) read_bins(..., progress = FALSE)
