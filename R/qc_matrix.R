# Signal around a set of regions: the matrix of deeptools' computeMatrix from
# bigWig files, genome sets or reads, and its heatmap and meta-profile.

#' Matrix of signal around regions
#'
#' For each region (a row) and each source of signal, the signal in bins
#' along the region and its flanks, as deeptools' `computeMatrix` computes it
#' from bigWig files:
#'
#' - `mode = "reference-point"`: `upstream` bases before and `downstream`
#'   bases after the region's `reference` point (its start, centre or end),
#'   in the region's direction: on the minus strand the start is the
#'   region's last base, and the row runs from its right end leftwards. The
#'   centre is the region's first base plus half its width, rounded down.
#' - `mode = "scale-regions"`: `upstream` bases before the region, its
#'   first `unscaled_5` and last `unscaled_3` bases as they are, the rest of
#'   the region (its body) scaled to `body` bases, and `downstream` bases
#'   after it. Regions whose body is shorter than a bin are rows of missing
#'   values.
#'
#' Each zone (upstream, unscaled 5', body, unscaled 3', downstream) is cut
#' into bins of `bin_size` bases (the body into `body / bin_size` bins, each
#' of about its width over that many bases, where numpy's `linspace` cuts
#' it), and each bin is the `summary` (by default the mean) of its bases'
#' values; bases off the chromosome, of a chromosome the source does not
#' have, or without a value are missing, and a bin whose bases are all
#' missing is `NA` (or, with `missing_as_zero`, every missing base counts as
#' 0: `--missingDataAsZero`). With `skip_zeros`, rows that are all missing
#' or zero are left out (`--skipZeros`). A region's chromosome is found in a
#' source under its name, or, as deeptools does, with `"chr"` added or taken
#' away (`"chrM"` and `"MT"` one for the other).
#'
#' The sources: bigWig files (read by the package itself, on the threads of
#' [tolvar_threads()]); genome sets (every base of a bin has the bin's
#' value: the matrix of a set equals that of the bigWig [export_track()]
#' writes of it); or BAM, CRAM or BED files of reads, counted first by
#' [read_bins()] into bins of `bin_size` (with `...`), their `normalised`
#' series used (a genome set of the whole genome per file: at bins of 10
#' bases a human genome takes several gigabytes; a bigWig of the reads, as
#' [export_track()] writes one, takes none).
#'
#' Regions are single intervals: a BED or GTF file is read by
#' [read_regions()] (a BED 12 line over its whole span), as computeMatrix
#' takes BED 6 lines and GTF transcripts without `--metagene`.
#'
#' @param signal The sources: paths of bigWig files (`.bw`, `.bigWig`), a
#'   genome set or a list of them, or paths of BAM, CRAM or BED files.
#'   Names, if any, name the samples.
#' @param regions A BED, GTF or GFF file, a data frame with `chr`, `start`,
#'   `stop` (or `end`; 1-based, inclusive) and optionally `strand` and
#'   `name`, or a `GRanges`.
#' @param mode `"reference-point"` or `"scale-regions"`.
#' @param reference `"start"`, `"centre"` or `"end"`: the reference point
#'   (deeptools' TSS, center, TES).
#' @param upstream,downstream Bases before and after; `NULL` takes
#'   computeMatrix's defaults (500 and 1500 around a reference point, 0 and
#'   0 around scaled regions). Multiples of `bin_size`.
#' @param body The bases a region's body is scaled to (a multiple of
#'   `bin_size`).
#' @param unscaled_5,unscaled_3 Bases at the region's 5' and 3' ends kept
#'   unscaled (multiples of `bin_size`; scale-regions only).
#' @param bin_size Bases of a bin.
#' @param summary How a bin summarises its bases: `"mean"`, `"median"`,
#'   `"min"`, `"max"`, `"sum"` or `"std"`.
#' @param missing_as_zero,skip_zeros See above.
#' @param value For genome sets and reads: `"normalised"` (`genome_norm`)
#'   or `"raw"` (`genome_raw`).
#' @param ... Reading options of [read_bins()], for files of reads.
#' @return An object of class `tolvar_matrix`: a list with `matrix` (a row
#'   per region kept, `bins` columns per sample, sample after sample),
#'   `regions` (a data frame of `chr`, `start`, `stop`, `strand`, `name`),
#'   `samples`, `bins`, `bin_size`, `mode`, `reference`, `upstream`,
#'   `downstream`, `body`, `unscaled_5` and `unscaled_3`.
#' @seealso [plot_heatmap()], [plot_profile()]
#' @examples
#' files <- demo_files()
#' sets <- read_bins(files$replicates[c("a1", "b1")], bin_size = 50, progress = FALSE)
#' genes <- read_regions(files$genes)
#' m <- signal_matrix(sets, genes, upstream = 2000, downstream = 2000, bin_size = 100)
#' dim(m$matrix)
#' @export
signal_matrix <- function(signal, regions, mode = c("reference-point", "scale-regions"),
                          reference = c("start", "centre", "end"), upstream = NULL,
                          downstream = NULL, body = 1000, unscaled_5 = 0, unscaled_3 = 0,
                          bin_size = 10, summary = c("mean", "median", "min", "max", "sum", "std"),
                          missing_as_zero = FALSE, skip_zeros = FALSE,
                          value = c("normalised", "raw"), ...) {
  fn <- "signal_matrix"
  mode <- match_choice(mode, c("reference-point", "scale-regions"), fn, "mode")
  reference <- match_choice(reference, c("start", "centre", "end"), fn, "reference")
  summary <- match_choice(summary, c("mean", "median", "min", "max", "sum", "std"), fn, "summary")
  value <- match_choice(value, c("normalised", "raw"), fn, "value")
  missing_as_zero <- check_flag(missing_as_zero, fn, "missing_as_zero")
  skip_zeros <- check_flag(skip_zeros, fn, "skip_zeros")
  bin_size <- check_count(bin_size, fn, "bin_size", upper = 1e8)
  scaled <- mode == "scale-regions"
  if (is.null(upstream)) upstream <- if (scaled) 0 else 500
  if (is.null(downstream)) downstream <- if (scaled) 0 else 1500
  lengths <- list(upstream = upstream, downstream = downstream, body = body,
                  unscaled_5 = unscaled_5, unscaled_3 = unscaled_3)
  for (arg in names(lengths)) {
    lengths[[arg]] <- check_count(lengths[[arg]], fn, arg, lower = 0, upper = 1e8)
    if (lengths[[arg]] %% bin_size != 0) {
      abort(fn, "`%s` (%.0f) must be a multiple of `bin_size` (%.0f)", arg, lengths[[arg]],
            bin_size)
    }
  }
  if (!scaled && (lengths$unscaled_5 > 0 || lengths$unscaled_3 > 0)) {
    abort(fn, "`unscaled_5` and `unscaled_3` keep the ends of scaled regions: they need `mode = \"scale-regions\"`")
  }
  if (scaled && lengths$body == 0) abort(fn, "`body` must be at least `bin_size` to scale regions to")
  reg <- matrix_regions(regions, fn)
  if (!nrow(reg)) abort(fn, "`regions` holds no region")
  src <- matrix_sources(signal, value, bin_size, fn, list(...))
  zones <- region_zones(reg, mode, reference, lengths, bin_size)
  n_cols <- sum(zones$bins[which(!zones$skip)[1], ])
  if (is.na(n_cols)) n_cols <- (lengths$upstream + lengths$downstream +
                                  if (scaled) lengths$body + lengths$unscaled_5 + lengths$unscaled_3
                                  else 0) / bin_size
  sources <- lapply(src$sources, function(s) {
    s$chrom <- chromosome_ids(reg$chr, s$names, s$ids)
    s$names <- s$ids <- NULL
    s
  })
  settings <- list(missing_as_zero = missing_as_zero,
                   summary = match(summary, c("mean", "median", "min", "max", "sum", "std")) - 1,
                   n_cols = n_cols)
  m <- .Call(C_qc_matrix, sources, zones[c("start", "end", "bins", "reverse", "skip")], settings,
             as.integer(threads_in_force()), environment())
  if (is.list(m)) raise_stopped(list(condition = m[[1]]), fn)
  colnames(m) <- paste0(rep(src$samples, each = n_cols), ":", rep(seq_len(n_cols), length(src$samples)))
  keep <- rep(TRUE, nrow(m))
  if (skip_zeros) {
    mu <- rowMeans(m, na.rm = TRUE)
    keep <- !is.nan(mu) & mu != 0
  }
  # A matrix of genes by bins is large: no copy when every row is kept.
  if (!all(keep)) {
    m <- m[keep, , drop = FALSE]
    reg <- reg[keep, , drop = FALSE]
  }
  structure(list(matrix = m, regions = reg,
                 samples = src$samples, bins = n_cols, bin_size = bin_size, mode = mode,
                 reference = reference, upstream = lengths$upstream,
                 downstream = lengths$downstream, body = lengths$body,
                 unscaled_5 = lengths$unscaled_5, unscaled_3 = lengths$unscaled_3),
            class = "tolvar_matrix")
}

#' @export
print.tolvar_matrix <- function(x, ...) {
  cat(sprintf("Signal of %d sample%s around %d regions (%s), %d bins of %.0f bases each\n",
              length(x$samples), if (length(x$samples) > 1) "s" else "", nrow(x$matrix),
              x$mode, x$bins, x$bin_size))
  invisible(x)
}

# The regions as chr, 0-based start, end, strand, name.
matrix_regions <- function(regions, fn) {
  if (is.character(regions) && length(regions) == 1 && !is.na(regions)) {
    check_readable(path.expand(regions), fn)
    regions <- read_regions(regions)
  }
  if (is_granges(regions)) {
    return(data.frame(chr = as.character(GenomicRanges::seqnames(regions)),
                      start = as.double(GenomicRanges::start(regions)),
                      stop = as.double(GenomicRanges::end(regions)),
                      strand = as.character(GenomicRanges::strand(regions)),
                      name = if (!is.null(names(regions))) names(regions)
                             else if (!is.null(regions$name)) as.character(regions$name)
                             else paste0("region", seq_along(regions)),
                      stringsAsFactors = FALSE))
  }
  if (!is.data.frame(regions)) {
    abort(fn, "`regions` must be a region file, a data frame or a GRanges (it is %s)",
          describe(regions))
  }
  check_data_frame(regions, fn, "regions", c("chr", "start"))
  stop_col <- stop_column(regions, fn, "regions")
  start <- check_coordinates(regions$start, fn, "regions$start")
  stop <- check_coordinates(regions[[stop_col]], fn, paste0("regions$", stop_col))
  bad <- which(!is_whole(start) | !is_whole(stop) | start < 1 | stop < start | stop > int_max)
  if (length(bad)) {
    abort(fn, "region %d runs from %s to %s: regions must run from base 1 on, their start not after their end",
          bad[1], format(start[bad[1]]), format(stop[bad[1]]))
  }
  strand <- if (!is.null(regions$strand)) as.character(regions$strand) else rep("+", nrow(regions))
  data.frame(chr = as_chr_names(regions$chr, fn, "regions$chr"), start = start, stop = stop,
             strand = ifelse(is.na(strand), "*", strand),
             name = if (!is.null(regions$name)) as.character(regions$name)
                    else paste0("region", seq_len(nrow(regions))),
             stringsAsFactors = FALSE)
}

# Each region's five zones (0-based half-open, in genomic order) and their
# bins, as computeMatrix builds them for single-interval regions.
region_zones <- function(reg, mode, reference, len, bin_size) {
  n <- nrow(reg)
  s <- reg$start - 1
  e <- reg$stop
  minus <- reg$strand == "-"
  up <- len$upstream
  down <- len$downstream
  zs <- matrix(0, n, 5)
  ze <- matrix(0, n, 5)
  zb <- matrix(0L, n, 5)
  put <- function(k, start, end, bins, rows = seq_len(n)) {
    zs[rows, k] <<- start[rows]
    ze[rows, k] <<- end[rows]
    zb[rows, k] <<- as.integer(bins)
  }
  skip <- rep(FALSE, n)
  if (mode == "scale-regions") {
    u5 <- len$unscaled_5
    u3 <- len$unscaled_3
    skip <- (e - s) - u5 - u3 < bin_size
    # Genomic left to right; on the minus strand the 5' end is on the right.
    left_flank <- ifelse(minus, down, up)
    right_flank <- ifelse(minus, up, down)
    left_keep <- ifelse(minus, u3, u5)
    right_keep <- ifelse(minus, u5, u3)
    put(1, s - left_flank, s, left_flank / bin_size)
    put(2, s, s + left_keep, left_keep / bin_size)
    put(3, s + left_keep, e - right_keep, len$body / bin_size)
    put(4, e - right_keep, e, right_keep / bin_size)
    put(5, e, e + right_flank, right_flank / bin_size)
  } else {
    # The reference point on the genome, and the bases on its left and right.
    point <- switch(reference,
                    start = ifelse(minus, e, s),
                    end = ifelse(minus, s, e),
                    centre = s + (e - s) %/% 2)
    left <- ifelse(minus, down, up)
    right <- ifelse(minus, up, down)
    put(1, point - left, point, left / bin_size)
    put(5, point, point + right, right / bin_size)
    put(2, point, point, 0)
    put(3, point, point, 0)
    put(4, point, point, 0)
  }
  # A zone without bins has no bases either: deeptools leaves it empty. A
  # skipped region (its body shorter than a bin) is a row of missing values.
  ze[zb == 0] <- zs[zb == 0]
  zs[skip, ] <- ze[skip, ] <- s[skip]
  zb[skip, ] <- 0L
  list(start = zs, end = ze, bins = zb, reverse = minus, skip = skip)
}

# The sources of signal, each with its chromosome names.
matrix_sources <- function(signal, value, bin_size, fn, read_args) {
  if (methods::is(signal, "genome_set")) signal <- list(signal)
  if (is.list(signal) && length(signal) && all(vapply(signal, methods::is, TRUE, "genome_set"))) {
    samples <- if (is.null(names(signal))) paste0("sample", seq_along(signal)) else names(signal)
    sources <- lapply(signal, function(set) {
      g <- bin_geometry(set@chr_lengths, set@bin_size)
      list(bins = as.double(if (value == "raw") set@genome_raw else set@genome_norm),
           first_bin = g$first, bin_size = set@bin_size, lengths = as.double(set@chr_lengths),
           names = set@chr_names, ids = seq_along(set@chr_names) - 1)
    })
    return(list(sources = unname(sources), samples = samples))
  }
  if (!is.character(signal) || !length(signal) || anyNA(signal)) {
    abort(fn, "`signal` must be bigWig files, genome sets or files of reads (it is %s)",
          describe(signal))
  }
  bigwig <- grepl("\\.(bw|bigwig)$", signal, ignore.case = TRUE)
  samples <- read_names(signal)
  if (all(bigwig)) {
    paths <- path.expand(unname(signal))
    check_readable(paths, fn)
    sources <- lapply(paths, function(p) {
      info <- tryCatch(.Call(C_qc_bigwig_chroms, p),
                       error = function(e) abort(fn, "%s", conditionMessage(e)))
      list(bigwig = p, names = info$names, ids = info$ids)
    })
    return(list(sources = sources, samples = sub("\\.(bw|bigwig)$", "", samples,
                                                 ignore.case = TRUE)))
  }
  if (any(bigwig)) {
    abort(fn, "`signal` mixes bigWig files with other files: give one kind of source")
  }
  # read_bins' errors under this function's name.
  sets <- tryCatch(
    do.call(read_bins, c(list(signal, bin_size = bin_size, progress = FALSE), read_args)),
    error = function(e) abort(fn, "%s", sub("^read_bins: ", "", conditionMessage(e))))
  matrix_sources(sets, value, bin_size, fn, list())
}

# Each region's chromosome in a source (its id there), found as deeptools
# finds it: the name itself, else with "chr" added or taken away.
chromosome_ids <- function(chr, names, ids) {
  at <- match(chr, names)
  other <- ifelse(startsWith(chr, "chr"), sub("^chr", "", chr), paste0("chr", chr))
  other[other == "M"] <- "MT"
  other[other == "chrMT"] <- "chrM"
  miss <- is.na(at)
  at[miss] <- match(other[miss], names)
  out <- ids[at]
  out[is.na(out)] <- -1
  as.integer(out)
}

# Where the columns of one sample lie along the regions: the zone bounds in
# bins, and the labels of the axis.
matrix_axis <- function(m) {
  b <- m$bin_size
  if (m$mode == "scale-regions") {
    marks <- cumsum(c(0, m$upstream, m$unscaled_5, m$body, m$unscaled_3, m$downstream)) / b
    at <- c(0, m$upstream / b, (m$upstream + m$unscaled_5 + m$body + m$unscaled_3) / b, m$bins)
    labels <- c(sprintf("-%s", format_bases(m$upstream)), "start", "end",
                sprintf("+%s", format_bases(m$downstream)))
    keep <- !duplicated(at)
    list(at = at[keep], labels = labels[keep], marks = unique(marks[c(2, 5)]))
  } else {
    point <- c(start = "start", centre = "centre", end = "end")[[m$reference]]
    at <- c(0, m$upstream / b, m$bins)
    labels <- c(sprintf("-%s", format_bases(m$upstream)), point,
                sprintf("+%s", format_bases(m$downstream)))
    keep <- !duplicated(at)
    list(at = at[keep], labels = labels[keep], marks = m$upstream / b)
  }
}

format_bases <- function(x) {
  ifelse(x >= 1000 & x %% 1000 == 0, sprintf("%.0f kb", x / 1000), sprintf("%.0f", x))
}

# Groups of rows: none, k-means (started from rows spread over the order of
# their means, so that no random start is drawn) or hierarchical (Ward).
matrix_groups <- function(values, k, method, fn) {
  if (k == 1) return(rep(1L, nrow(values)))
  v <- values
  v[is.na(v)] <- 0
  if (nrow(v) < k) abort(fn, "`k` (%d) exceeds the regions (%d)", k, nrow(v))
  if (method == "kmeans") {
    o <- order(rowMeans(v), method = "radix")
    starts <- o[round(seq(1, nrow(v), length.out = k + 2))[-c(1, k + 2)]]
    centres <- v[starts, , drop = FALSE]
    if (anyDuplicated(centres)) {
      centres <- centres + outer(seq_len(k) * 1e-9, rep(1, ncol(v)))
    }
    g <- stats::kmeans(v, centers = centres, iter.max = 100)$cluster
  } else {
    g <- stats::cutree(stats::hclust(stats::dist(v), method = "ward.D2"), k = k)
  }
  # Groups numbered by their mean signal, highest first.
  means <- tapply(rowMeans(v), g, mean)
  match(g, as.integer(names(sort(means, decreasing = TRUE))))
}

#' Heatmap of signal around regions
#'
#' Draws the matrix of [signal_matrix()] as one heatmap per sample, side by
#' side, a row per region, with each sample's meta-profile (the mean of each
#' bin over the regions of each group) above it, as deeptools' `plotHeatmap`
#' does. Rows are sorted within their group by their mean over all samples
#' (`sort`); groups come from `k` k-means clusters or a hierarchical (Ward)
#' clustering of the rows (missing values as 0), numbered by their mean
#' signal. k-means starts from rows spread evenly over the order of the rows'
#' means, so the groups are the same on every run. The colours run along
#' the viridis scale (told apart under colour blindness and in grey) between
#' `zlim` (by default the 2nd and 98th percentiles).
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param m The result of [signal_matrix()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param sort `"descend"`, `"ascend"` or `"none"`.
#' @param k The number of groups (1 for none).
#' @param cluster `"kmeans"` or `"hclust"`.
#' @param zlim `NULL`, or the values of the colour scale's ends.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the groups (one per row of `m$matrix`, in its order),
#'   with the attribute `file`: the full path of the picture, or `NULL`.
#' @seealso [signal_matrix()], [plot_profile()]
#' @examples
#' files <- demo_files()
#' sets <- read_bins(files$replicates[c("a1", "b1")], bin_size = 50, progress = FALSE)
#' m <- signal_matrix(sets, read_regions(files$genes), upstream = 2000, downstream = 2000,
#'                    bin_size = 100)
#' plot_heatmap(m, file.path(tempdir(), "heatmap.png"), k = 2)
#' @export
plot_heatmap <- function(m, file = NULL, sort = c("descend", "ascend", "none"), k = 1,
                         cluster = c("kmeans", "hclust"), zlim = NULL, width = NULL,
                         height = 900, res = 100, main = NULL) {
  fn <- "plot_heatmap"
  check_matrix_arg(m, fn)
  sort <- match_choice(sort, c("descend", "ascend", "none"), fn, "sort")
  cluster <- match_choice(cluster, c("kmeans", "hclust"), fn, "cluster")
  k <- check_count(k, fn, "k", upper = 20)
  n_s <- length(m$samples)
  if (is.null(width)) width <- 120 + 260 * n_s
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  if (!is.null(zlim) && (!is.numeric(zlim) || length(zlim) != 2 || anyNA(zlim) ||
                         zlim[1] >= zlim[2])) {
    abort(fn, "`zlim` must be NULL or two increasing numbers (it is %s)", describe(zlim))
  }
  v <- m$matrix
  groups <- matrix_groups(v, k, cluster, fn)
  mu <- rowMeans(v, na.rm = TRUE)
  mu[is.nan(mu)] <- -Inf
  o <- switch(sort, descend = order(groups, -mu, method = "radix"),
              ascend = order(groups, mu, method = "radix"), none = order(groups, method = "radix"))
  if (is.null(zlim)) {
    q <- stats::quantile(v, c(0.02, 0.98), na.rm = TRUE, names = FALSE)
    zlim <- if (all(is.finite(q)) && q[2] > q[1]) q else range(c(v, 0, 1), na.rm = TRUE)
  }
  pal <- grDevices::hcl.colors(100, "viridis")
  gcols <- series_colours(k)
  axis_info <- matrix_axis(m)
  nb <- m$bins
  draw <- function() {
    graphics::layout(rbind(seq_len(n_s), n_s + seq_len(n_s), rep(2 * n_s + 1, n_s)),
                     heights = c(1.3, 4, 0.45))
    # Meta-profiles, on one scale.
    prof <- lapply(seq_len(n_s), function(j) {
      cols <- (j - 1) * nb + seq_len(nb)
      vapply(seq_len(k), function(g) colMeans(v[groups == g, cols, drop = FALSE], na.rm = TRUE),
             numeric(nb))
    })
    yr <- range(unlist(prof), na.rm = TRUE)
    if (!all(is.finite(yr))) yr <- c(0, 1)
    for (j in seq_len(n_s)) {
      graphics::par(mar = c(0.5, 4, 2.5, 1))
      p <- matrix(prof[[j]], nb)
      graphics::matplot(seq_len(nb) - 0.5, p, type = "l", lty = 1, lwd = 2, col = gcols,
                        ylim = yr, xlim = c(0, nb), xaxs = "i", xaxt = "n", las = 1,
                        ylab = if (j == 1) "mean" else "", main = m$samples[j])
      graphics::abline(v = axis_info$marks, lty = 3, col = "grey50")
    }
    for (j in seq_len(n_s)) {
      graphics::par(mar = c(2.5, 4, 0.5, 1))
      cols <- (j - 1) * nb + seq_len(nb)
      z <- t(v[rev(o), cols, drop = FALSE])
      z <- pmin(pmax(z, zlim[1]), zlim[2])
      graphics::image(seq_len(nb), seq_len(nrow(v)), z, col = pal, zlim = zlim, axes = FALSE,
                      xlab = "", ylab = "", useRaster = TRUE)
      graphics::axis(1, at = axis_info$at + 0.5, labels = axis_info$labels, cex.axis = 0.85)
      if (k > 1) {
        bounds <- cumsum(rev(tabulate(groups, k)))
        graphics::abline(h = bounds[-k] + 0.5, col = "white", lwd = 2)
        if (j == 1) {
          mids <- c(0, bounds[-k]) + diff(c(0, bounds)) / 2
          for (g in seq_len(k)) {
            graphics::axis(2, at = mids[k - g + 1] + 0.5, labels = paste("group", g), las = 0,
                           tick = FALSE, col.axis = gcols[g], font = 2)
          }
        }
      } else if (j == 1) {
        graphics::mtext(sprintf("%d regions", nrow(v)), side = 2, line = 1)
      }
      graphics::abline(v = axis_info$marks + 0.5, lty = 3, col = "white")
    }
    graphics::par(mar = c(2, 8, 0.3, 8))
    graphics::image(seq(zlim[1], zlim[2], length.out = 100), 1,
                    matrix(seq(zlim[1], zlim[2], length.out = 100)), col = pal, axes = FALSE,
                    xlab = "", ylab = "")
    graphics::axis(1, cex.axis = 0.85)
    if (!is.null(main)) graphics::mtext(main, side = 3, line = 0.3, outer = FALSE, cex = 0.9)
  }
  path <- draw_picture(fn, pic, draw)
  invisible(structure(groups, file = path))
}

#' Meta-profile of signal around regions
#'
#' Draws, for each sample of [signal_matrix()] and each group of regions,
#' the mean signal of each bin over the regions (missing values left out),
#' with a band of one standard error about it, as deeptools' `plotProfile`
#' does with `--plotType se`: a colour per sample, a line type per group.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param m The result of [signal_matrix()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param groups `NULL`, or a group per row of `m$matrix` (as
#'   [plot_heatmap()] returns them).
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, a data frame of `sample`, `group`, `bin`, `mean` and
#'   `se`, with the attribute `file`: the full path of the picture, or `NULL`.
#' @seealso [signal_matrix()], [plot_heatmap()]
#' @examples
#' files <- demo_files()
#' sets <- read_bins(files$replicates[c("a1", "b1")], bin_size = 50, progress = FALSE)
#' m <- signal_matrix(sets, read_regions(files$genes), upstream = 2000, downstream = 2000,
#'                    bin_size = 100)
#' plot_profile(m, file.path(tempdir(), "profile.png"))
#' @export
plot_profile <- function(m, file = NULL, groups = NULL, width = 800, height = 500, res = 100,
                         main = "Mean signal around the regions") {
  fn <- "plot_profile"
  check_matrix_arg(m, fn)
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  v <- m$matrix
  if (is.null(groups)) groups <- rep(1L, nrow(v))
  if (length(groups) != nrow(v) || anyNA(groups)) {
    abort(fn, "`groups` must give one group per row of `m$matrix` (%d; it is %s)", nrow(v),
          describe(groups))
  }
  groups <- factor(groups)
  nb <- m$bins
  rows <- list()
  for (j in seq_along(m$samples)) {
    cols <- (j - 1) * nb + seq_len(nb)
    for (g in levels(groups)) {
      x <- v[groups == g, cols, drop = FALSE]
      n <- colSums(!is.na(x))
      mu <- colMeans(x, na.rm = TRUE)
      sdv <- sqrt(colSums((x - rep(mu, each = nrow(x)))^2, na.rm = TRUE) / pmax(n - 1, 1))
      rows[[length(rows) + 1]] <- data.frame(sample = m$samples[j], group = g, bin = seq_len(nb),
                                             mean = mu, se = sdv / sqrt(pmax(n, 1)),
                                             stringsAsFactors = FALSE)
    }
  }
  prof <- do.call(rbind, rows)
  series <- unique(prof[c("sample", "group")])
  # A colour per sample, a line type per group.
  sample_cols <- series_colours(length(m$samples))
  cols <- sample_cols[match(series$sample, m$samples)]
  ltys <- rep_len(1:6, nlevels(groups))[match(series$group, levels(groups))]
  axis_info <- matrix_axis(m)
  draw <- function() {
    graphics::par(mar = c(4.5, 4.5, 3, 2.5))
    yr <- range(c(prof$mean - prof$se, prof$mean + prof$se), na.rm = TRUE)
    if (!all(is.finite(yr))) yr <- c(0, 1)
    graphics::plot(NA, xlim = c(0, nb), ylim = yr, xaxs = "i", xaxt = "n", main = main,
                   xlab = "", ylab = "Mean signal")
    graphics::axis(1, at = axis_info$at, labels = axis_info$labels)
    graphics::abline(v = axis_info$marks, lty = 3, col = "grey50")
    for (i in seq_len(nrow(series))) {
      k <- prof$sample == series$sample[i] & prof$group == series$group[i]
      x <- prof$bin[k] - 0.5
      lo <- prof$mean[k] - prof$se[k]
      hi <- prof$mean[k] + prof$se[k]
      ok <- is.finite(lo) & is.finite(hi)
      if (any(ok)) {
        graphics::polygon(c(x[ok], rev(x[ok])), c(lo[ok], rev(hi[ok])),
                          col = grDevices::adjustcolor(cols[i], 0.25), border = NA)
      }
      graphics::lines(x, prof$mean[k], col = cols[i], lwd = 2, lty = ltys[i])
    }
    graphics::legend("topright", bty = "n", col = sample_cols, lwd = 2, legend = m$samples)
    if (nlevels(groups) > 1) {
      graphics::legend("topleft", bty = "n", lwd = 2, lty = rep_len(1:6, nlevels(groups)),
                       legend = paste("group", levels(groups)))
    }
  }
  path <- draw_picture(fn, pic, draw)
  invisible(structure(prof, file = path))
}

check_matrix_arg <- function(m, fn) {
  if (!inherits(m, "tolvar_matrix")) {
    abort(fn, "`m` must be the result of signal_matrix() (it is %s)", describe(m))
  }
  if (!nrow(m$matrix)) abort(fn, "`m` holds no region")
}
