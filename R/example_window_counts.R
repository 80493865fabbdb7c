# A small simulated example of window counts, in the form the replicate route
# takes: the data of the examples and tests of differential_windows().

#' A small simulated example of window counts
#'
#' Simulates reads of six libraries (conditions `a` and `b`, three replicates
#' each) on two chromosomes and counts them in windows and background bins,
#' in the form [differential_windows()] takes (see [window_counts_input]).
#' Reads are fragments of `fragment_length` bases; a window counts the
#' fragments that overlap it. Enriched sites have replicate-to-replicate
#' variability (gamma-distributed), and some change between the conditions:
#' `metadata(x)$truth` holds the sites with their `change` (`"up"`, `"down"`
#' in `b` against `a`, or `"none"`).
#'
#' @param seed The random seed (the caller's random state is left as it was).
#' @param width,spacing The windows' width and the distance between their
#'   starts.
#' @param background_width The background bins' width.
#' @param fragment_length The fragments' length.
#' @return Window counts (see [window_counts_input]), as [window_counts()] makes them.
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x
#' }
#' @export
example_window_counts <- function(seed = 1, width = 150, spacing = 50, background_width = 2000,
                                  fragment_length = 200) {
  fn <- "example_window_counts"
  need_packages(c("SummarizedExperiment", "GenomicRanges"), fn, "window counts")
  check_count(width, fn, "width"); check_count(spacing, fn, "spacing")
  check_count(background_width, fn, "background_width")
  check_count(fragment_length, fn, "fragment_length")
  with_seed(seed, simulate_window_counts(width, spacing, background_width, fragment_length))
}

simulate_window_counts <- function(width, spacing, background_width, fragment_length,
                                   chr_lengths = c(chr1 = 120000, chr2 = 80000), n_sites = 40,
                                   depth = c(1, 1.3, 0.8, 1.1, 0.9, 1.2), background_reads = 6000) {
  n_lib <- length(depth)
  cond <- rep(c("a", "b"), each = n_lib / 2)
  chr <- sample(names(chr_lengths), n_sites, replace = TRUE, prob = chr_lengths)
  site_width <- sample(300:1500, n_sites, replace = TRUE)
  # Sites spread over each chromosome without touching each other.
  site_start <- integer(n_sites)
  for (c in names(chr_lengths)) {
    i <- which(chr == c)
    slots <- floor(chr_lengths[[c]] / 3000)
    site_start[i] <- (sort(sample(slots - 1, length(i))) - 1) * 3000 + 1000
  }
  change <- sample(c("up", "down", "none"), n_sites, replace = TRUE, prob = c(0.3, 0.3, 0.4))
  level <- stats::rlnorm(n_sites, log(80), 0.5)
  fc <- ifelse(change == "up", 4, ifelse(change == "down", 1 / 4, 1))
  reads <- vector("list", n_lib)
  for (j in seq_len(n_lib)) {
    lib <- list()
    for (c in names(chr_lengths)) {
      len <- chr_lengths[[c]]
      n_bg <- stats::rpois(1, background_reads * depth[j] * len / sum(chr_lengths))
      starts <- sample.int(len - fragment_length + 1, n_bg, replace = TRUE)
      for (s in which(chr == c)) {
        mu <- level[s] * depth[j] * (if (cond[j] == "b") fc[s] else 1) * stats::rgamma(1, 20, 20)
        k <- stats::rpois(1, mu)
        starts <- c(starts, site_start[s] + sample.int(site_width[s], k, replace = TRUE) - 1L)
      }
      lib[[c]] <- sort(as.integer(starts))
    }
    reads[[j]] <- lib
  }
  count_in <- function(win_start, win_end, c) {
    vapply(reads, function(lib) {
      s <- lib[[c]]
      # Fragments [s, s + f - 1] overlapping [a, b]: s <= b and s >= a - f + 1.
      findInterval(win_end, s) - findInterval(win_start - fragment_length, s)
    }, integer(length(win_start)))
  }
  ranges_of <- function(w, step) {
    parts <- lapply(names(chr_lengths), function(c) {
      st <- seq(1, chr_lengths[[c]], by = step)
      list(chr = c, start = st, end = pmin(st + w - 1, chr_lengths[[c]]))
    })
    gr <- GenomicRanges::GRanges(
      rep(names(chr_lengths), vapply(parts, function(p) length(p$start), 0)),
      IRanges::IRanges(unlist(lapply(parts, `[[`, "start")), unlist(lapply(parts, `[[`, "end"))),
      seqinfo = GenomeInfoDb::Seqinfo(names(chr_lengths), as.integer(chr_lengths)))
    counts <- do.call(rbind, lapply(parts, function(p) count_in(p$start, p$end, p$chr)))
    storage.mode(counts) <- "integer"
    list(ranges = gr, counts = counts)
  }
  win <- ranges_of(width, spacing)
  bg <- ranges_of(background_width, background_width)
  libs <- paste0(cond, c(1:(n_lib / 2), 1:(n_lib / 2)))
  totals <- vapply(reads, function(lib) sum(lengths(lib)), 0)
  cd <- S4Vectors::DataFrame(file = paste0(libs, ".bam"), totals = totals,
                             norm.factors = rep(1, n_lib), row.names = libs)
  colnames(win$counts) <- colnames(bg$counts) <- libs
  background <- SummarizedExperiment::SummarizedExperiment(list(counts = bg$counts),
                                                           rowRanges = bg$ranges, colData = cd)
  truth <- GenomicRanges::GRanges(chr, IRanges::IRanges(site_start, width = site_width),
                                  seqinfo = GenomeInfoDb::seqinfo(win$ranges))
  truth$change <- change
  new_window_counts(win$counts, win$ranges, cd, background,
                    list(width = width, spacing = spacing, fragment_length = fragment_length,
                         background = background, background_width = background_width,
                         truth = truth))
}
