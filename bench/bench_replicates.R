# Replicated BAM files to differential regions: TOLVAR's route (window_counts,
# filter_windows, normalize_windows, differential_windows, differential_regions)
# against the same route built by hand from Debian's packages, as users write
# it: GenomicAlignments::readGAlignments, extension with resize(), countOverlaps
# on sliding windows and background bins, the same global filter, edgeR's TMM
# and quasi-likelihood calls, GenomicRanges::reduce, metapod::groupedSimes and
# p.adjust. Each variant runs in its own R process; every step is timed and
# its peak memory taken; counts, kept windows, normalisation factors, edgeR
# tables and regions are compared. On the simulation's truth, the regions'
# observed false discovery rate and power are averaged over several seeds.
#
#   Rscript bench/bench_replicates.R
#   TOLVAR_BENCH_REPLICATES_SCALE  "light" (default: 3 + 3 libraries of 1 M
#                                  reads over 20 Mb) or "large" (10 M reads
#                                  each over 200 Mb)
#   TOLVAR_BENCH_REPLICATES_SEEDS  seeds of the FDR and power runs (default
#                                  10; 0 skips them), each on 3 + 3 libraries
#                                  of 200 k reads over 4 Mb
#   TOLVAR_BENCH_DIR               where the BAM files go (default
#                                  build/bench-replicates; kept for the next run)
#
# Simulation: sites every 3 to 17 kb, fragment centres spread around a site's
# centre (sd 100 to 400 bases), site abundances log-normal; one site in ten
# changes 3-fold, up or down, in condition b; each library's level of a site
# varies by a gamma factor (dispersion 0.05) and with the library's depth; half
# the reads fall evenly over the genome. Single-end reads of 50 bases from
# fragments of 200, both strands.
#
# Peak memory of a step: the process's high-water mark of resident memory,
# reset before the step (/proc/self/clear_refs), or the largest proportional
# set size (PSS) of the process and its workers together (all the R processes
# of the variant's session), sampled every 0.1 s, whichever is larger.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(GenomicAlignments)
  library(Rsamtools)
  library(edgeR)
})
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(script), "session_memory.R"))
source(file.path(dirname(script), "goal_lines.R"))

width <- 150
spacing <- 50
extend <- 200
background <- 10000
min_count <- 10
fold <- 3
tol <- 100
max_width <- 5000
libs <- c("a1", "a2", "a3", "b1", "b2", "b3")
condition <- factor(substr(libs, 1, 1))
design <- stats::model.matrix(~condition)
depths <- c(1, 1.2, 0.9, 1.1, 0.85, 1.15)

# ---- simulation ---------------------------------------------------------------

# simulate_sites() and write_library(), shared with bench-cohort.
source(file.path(dirname(script), "replicate_libraries.R"))

# The BAM files of a scale and seed (reused when present) and the truth.
make_data <- function(dir, tag, lens, reads, seed) {
  sites <- simulate_sites(lens, seed)
  bams <- stats::setNames(file.path(dir, sprintf("%s_%s.bam", tag, libs)), libs)
  for (k in seq_along(libs)) {
    if (file.exists(paste0(bams[[k]], ".bai"))) next
    write_library(bams[[k]], lens, sites, reads, depths[k], k > 3, seed * 100 + k)
  }
  truth <- GenomicRanges::GRanges(sites$chr, IRanges::IRanges(
    pmax(1, round(sites$centre - 3 * sites$sd)), round(sites$centre + 3 * sites$sd)))
  truth$change <- sites$change
  list(bams = bams, truth = truth, lens = lens)
}

# ---- the two routes -------------------------------------------------------------

tolvar_route <- function(bams, step) {
  x <- step("counting", window_counts(bams, width = width, spacing = spacing, extend = extend,
                                      background = background, min_count = min_count,
                                      progress = FALSE))
  keep <- step("filtering", filter_windows(x, fold = fold))
  kept <- step("normalisation", normalize_windows(x[keep, ]))
  res <- step("edgeR", differential_windows(kept, design))
  regions <- step("regions", differential_regions(kept, res, tol = tol, max_width = max_width))
  list(counts = SummarizedExperiment::assay(x, "counts"),
       starts = GenomicRanges::start(SummarizedExperiment::rowRanges(x)),
       chr = as.character(GenomicRanges::seqnames(SummarizedExperiment::rowRanges(x))),
       totals = x$totals, keep = keep, norm.factors = kept$norm.factors,
       table = res[c("logFC", "logCPM", "F", "PValue")], regions = region_table(regions))
}

# By hand. Windows and background bins as window_counts() lays them out: from
# base 1 every `spacing` (every `background`) bases, the last ones clipped to
# the chromosome's end.
peer_route <- function(bams, step) {
  flag <- scanBamFlag(isUnmappedQuery = FALSE, isSecondaryAlignment = FALSE,
                      isSupplementaryAlignment = FALSE, isNotPassingQualityControls = FALSE)
  lens <- seqlengths(seqinfo(BamFile(bams[[1]])))
  counted <- step("counting", {
    totals <- numeric(length(bams))
    per_chr <- lapply(names(lens), function(chr) {
      starts <- seq(1, lens[[chr]], by = spacing)
      windows <- GRanges(chr, IRanges(starts, pmin(starts + width - 1, lens[[chr]])))
      b_starts <- seq(1, lens[[chr]], by = background)
      bins <- GRanges(chr, IRanges(b_starts, pmin(b_starts + background - 1, lens[[chr]])))
      p <- ScanBamParam(flag = flag, which = GRanges(chr, IRanges(1, lens[[chr]])))
      w <- matrix(0L, length(windows), length(bams))
      b <- matrix(0L, length(bins), length(bams))
      for (k in seq_along(bams)) {
        g <- granges(readGAlignments(bams[[k]], param = p))
        g <- trim(suppressWarnings(resize(g, extend, fix = "start")))
        totals[k] <<- totals[k] + length(g)
        w[, k] <- countOverlaps(windows, g)
        b[, k] <- countOverlaps(bins, g)
      }
      keep <- rowSums(w) >= min_count
      list(counts = w[keep, , drop = FALSE], starts = as.integer(starts[keep]),
           chr = rep(chr, sum(keep)), bg = b)
    })
    list(counts = do.call(rbind, lapply(per_chr, `[[`, "counts")),
         starts = unlist(lapply(per_chr, `[[`, "starts")),
         chr = unlist(lapply(per_chr, `[[`, "chr")),
         bg = do.call(rbind, lapply(per_chr, `[[`, "bg")), totals = totals)
  })
  counts <- counted$counts
  colnames(counts) <- names(bams)
  keep <- step("filtering", {
    m <- stats::median(rowSums(counted$bg))
    rowSums(counts) >= fold * m * (width + extend - 1) / (background + extend - 1)
  })
  nf <- step("normalisation", calcNormFactors(counted$bg, lib.size = counted$totals,
                                              method = "TMM", doWeighting = FALSE))
  tab <- step("edgeR", {
    y <- DGEList(counts[keep, , drop = FALSE], lib.size = counted$totals, norm.factors = nf)
    y <- estimateDisp(y, design)
    fit <- glmQLFit(y, design, robust = TRUE)
    glmQLFTest(fit)$table
  })
  regions <- step("regions", {
    starts <- counted$starts[keep]
    chr <- counted$chr[keep]
    windows <- GRanges(chr, IRanges(starts, pmin(starts + width - 1, lens[chr])))
    merged <- reduce(windows, min.gapwidth = tol + 1, with.revmap = TRUE)
    cluster <- integer(length(windows))
    cluster[unlist(merged$revmap)] <- rep(seq_along(merged), lengths(merged$revmap))
    # Clusters wider than max_width cut into equal pieces by window midpoint.
    wd <- width(merged)[cluster]
    k <- ceiling(wd / max_width)
    mid <- (start(windows) + end(windows)) %/% 2
    piece <- pmin(k, floor((mid - start(merged)[cluster]) * k / wd) + 1)
    cluster <- as.integer(factor(cluster * 1e6 + piece))
    simes <- metapod::groupedSimes(tab$PValue, cluster)
    infl <- simes$influential
    up <- tapply(!infl | tab$logFC > 0, cluster, all)
    down <- tapply(!infl | tab$logFC < 0, cluster, all)
    first <- as.integer(tapply(seq_along(cluster), cluster, min))
    data.frame(chr = chr[first], start = as.integer(tapply(starts, cluster, min)),
               end = as.integer(tapply(end(windows), cluster, max)),
               n_windows = tabulate(cluster), PValue = unname(simes$p.value),
               FDR = stats::p.adjust(unname(simes$p.value), "BH"),
               direction = ifelse(up, "up", ifelse(down, "down", "mixed")),
               stringsAsFactors = FALSE)
  })
  list(counts = counts, starts = counted$starts, chr = counted$chr, totals = counted$totals,
       keep = keep, norm.factors = nf, table = tab[c("logFC", "logCPM", "F", "PValue")],
       regions = regions[order(match(regions$chr, names(lens)), regions$start, regions$end), ])
}

region_table <- function(regions) {
  data.frame(chr = as.character(GenomicRanges::seqnames(regions)),
             start = GenomicRanges::start(regions), end = GenomicRanges::end(regions),
             n_windows = regions$n_windows, PValue = regions$PValue, FDR = regions$FDR,
             direction = regions$direction, stringsAsFactors = FALSE)
}

# ---- one variant in this process ------------------------------------------------

status_mb <- function(key, pid = "self") {
  s <- readLines(sprintf("/proc/%s/status", pid))
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), s, value = TRUE))) / 1024
}

run_variant <- function(variant, threads, data, out) {
  d <- readRDS(data)
  steps <- list()
  step <- function(name, expr) {
    invisible(gc())
    before <- status_mb("VmRSS")
    writeLines("5", "/proc/self/clear_refs")
    sampler <- start_session_sampler()
    Sys.sleep(0.2)
    t <- system.time(value <- expr)[["elapsed"]]
    Sys.sleep(0.2)
    sampled <- session_sampler_peak(sampler) / 1024
    steps[[name]] <<- c(time = t, peak = max(status_mb("VmHWM"), sampled), before = before)
    value
  }
  if (variant == "tolvar") {
    tolvar_threads(threads)
    r <- tolvar_route(d$bams, step)
  } else {
    r <- peer_route(d$bams, step)
  }
  r$steps <- do.call(rbind, steps)
  saveRDS(r, out)
}

args <- commandArgs(TRUE)
if (length(args) && args[1] == "--run") {
  run_variant(args[2], as.integer(args[3]), args[4], args[5])
  quit(save = "no")
}

# ---- the comparison -------------------------------------------------------------

launch <- function(variant, threads, data, out) {
  status <- system2("setsid", c("--wait", file.path(R.home("bin"), "Rscript"), shQuote(script),
                                "--run", variant, threads, shQuote(data), shQuote(out)),
                    env = paste0("TOLVAR_LIB=", lib))
  if (status != 0) stop("the run of ", variant, " failed")
  readRDS(out)
}

# Significant regions (FDR <= 0.05) against the truth: a region is a true
# discovery when it overlaps a site changed in the region's direction; a
# changed site is found when a true discovery overlaps it.
truth_score <- function(regions, truth) {
  sig <- regions[regions$FDR <= 0.05, ]
  gr <- GenomicRanges::GRanges(sig$chr, IRanges::IRanges(sig$start, sig$end))
  hits <- GenomicRanges::findOverlaps(gr, truth)
  right <- truth$change[S4Vectors::subjectHits(hits)] == sig$direction[S4Vectors::queryHits(hits)]
  true_regions <- unique(S4Vectors::queryHits(hits)[right])
  found <- unique(S4Vectors::subjectHits(hits)[right])
  c(significant = nrow(sig), fdr = if (nrow(sig)) 1 - length(true_regions) / nrow(sig) else 0,
    power = length(found) / sum(truth$change != "none"))
}

same_regions <- function(a, b) {
  all(vapply(c("chr", "start", "end", "n_windows", "direction"), function(k) {
    identical(a[[k]], b[[k]])
  }, TRUE))
}

scale_name <- Sys.getenv("TOLVAR_BENCH_REPLICATES_SCALE", "light")
scales <- list(light = list(reads = 1e6, n_chr = 4, chr_len = 5e6),
               large = list(reads = 1e7, n_chr = 8, chr_len = 2.5e7))
if (!scale_name %in% names(scales)) stop("TOLVAR_BENCH_REPLICATES_SCALE must be light or large")
sc <- scales[[scale_name]]
n_seeds <- as.integer(Sys.getenv("TOLVAR_BENCH_REPLICATES_SEEDS", "10"))
dir <- Sys.getenv("TOLVAR_BENCH_DIR", file.path("build", "bench-replicates"))
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
dir <- normalizePath(dir)
if (!nzchar(Sys.which("samtools"))) stop("samtools is needed for the benchmark")

lens <- stats::setNames(rep(sc$chr_len, sc$n_chr), paste0("chr", seq_len(sc$n_chr)))
tag <- sprintf("%s_%gM", scale_name, sc$reads / 1e6)
cat(sprintf("generating / reusing 6 BAM files (%s) in %s ...\n", tag, dir))
data <- make_data(dir, tag, lens, sc$reads, seed = 1)
data_file <- file.path(dir, paste0(tag, ".rds"))
saveRDS(data, data_file)

cat(sprintf(paste("\n3 + 3 libraries of %g M reads over %g Mb (%d chromosomes), %d simulated sites",
                  "(%d changed); windows of %d every %d, reads extended to %d, background bins",
                  "of %d, min_count %d, fold %g over the background, tol %d, max_width %d\n"),
            sc$reads / 1e6, sum(lens) / 1e6, length(lens), length(data$truth),
            sum(data$truth$change != "none"), width, spacing, extend, background, min_count,
            fold, tol, max_width))
cat(sprintf("edgeR %s, metapod %s, GenomicAlignments %s; %s\n", packageVersion("edgeR"),
            packageVersion("metapod"), packageVersion("GenomicAlignments"),
            trimws(system("uptime", intern = TRUE))))
for (b in data$bams) invisible(countBam(b))  # warm the page cache

runs <- list(
  `by hand` = launch("peer", 1, data_file, file.path(dir, "peer.rds")),
  `TOLVAR 1 thread` = launch("tolvar", 1, data_file, file.path(dir, "tolvar1.rds")),
  `TOLVAR 8 threads` = launch("tolvar", 8, data_file, file.path(dir, "tolvar8.rds")))

cat(paste("\nTime (s) and peak memory (MB) of each step; by hand: readGAlignments, resize,",
          "countOverlaps, the filter, calcNormFactors, estimateDisp, glmQLFit, glmQLFTest,",
          "reduce, groupedSimes, p.adjust\n"))
step_names <- c("counting", "filtering", "normalisation", "edgeR", "regions")
tab <- do.call(rbind, lapply(names(runs), function(n) {
  s <- runs[[n]]$steps
  data.frame(variant = n, step = step_names, seconds = round(s[step_names, "time"], 2),
             peak_MB = round(s[step_names, "peak"]),
             over_start_MB = round(s[step_names, "peak"] - s[step_names, "before"]))
}))
totals <- do.call(rbind, lapply(names(runs), function(n) {
  data.frame(variant = n, step = "total", seconds = round(sum(runs[[n]]$steps[, "time"]), 2),
             peak_MB = round(max(runs[[n]]$steps[, "peak"])), over_start_MB = NA)
}))
print(rbind(tab, totals), row.names = FALSE)

ref <- runs[[1]]
cat("\nAgreement with the route by hand\n")
for (n in names(runs)[-1]) {
  r <- runs[[n]]
  counts_same <- identical(unname(r$counts), unname(ref$counts)) &&
    identical(r$starts, ref$starts) && identical(r$chr, ref$chr) &&
    identical(r$totals, ref$totals)
  table_same <- all(vapply(names(ref$table), function(k) {
    identical(r$table[[k]], ref$table[[k]])
  }, TRUE))
  cat(sprintf(paste("  %s: counts and totals identical %s; kept windows identical %s (%d);",
                    "norm factors identical %s; edgeR table identical %s; regions identical %s",
                    "(%d); Simes p-values identical %s, equal %s; region FDR equal %s\n"),
              n, counts_same, identical(r$keep, ref$keep), sum(r$keep),
              identical(unname(r$norm.factors), unname(ref$norm.factors)), table_same,
              same_regions(r$regions, ref$regions), nrow(r$regions),
              identical(r$regions$PValue, ref$regions$PValue),
              isTRUE(all.equal(r$regions$PValue, ref$regions$PValue, tolerance = 1e-12)),
              isTRUE(all.equal(r$regions$FDR, ref$regions$FDR, tolerance = 1e-12))))
}

cat("\nOn the truth of this data set (FDR 0.05):\n")
for (n in names(runs)) {
  s <- truth_score(runs[[n]]$regions, data$truth)
  cat(sprintf("  %-17s %5.0f significant regions, observed FDR %.4f, power %.3f\n", n,
              s[["significant"]], s[["fdr"]], s[["power"]]))
}

seed_scores <- NULL
if (n_seeds > 0) {
  cat(sprintf("\nFDR and power over %d seeds, 3 + 3 libraries of 0.2 M reads over 4 Mb ...\n",
              n_seeds))
  small <- stats::setNames(rep(2e6, 2), c("chr1", "chr2"))
  tolvar_threads(8)
  no_step <- function(name, expr) expr
  seed_scores <- do.call(rbind, lapply(seq_len(n_seeds), function(s) {
    d <- make_data(dir, sprintf("seed%d", s), small, 2e5, seed = 1000 + s)
    t <- truth_score(tolvar_route(d$bams, no_step)$regions, d$truth)
    p <- truth_score(peer_route(d$bams, no_step)$regions, d$truth)
    data.frame(seed = 1000 + s, changed = sum(d$truth$change != "none"),
               tolvar_sig = t[["significant"]], tolvar_fdr = t[["fdr"]],
               tolvar_power = t[["power"]], hand_sig = p[["significant"]],
               hand_fdr = p[["fdr"]], hand_power = p[["power"]])
  }))
  print(seed_scores, row.names = FALSE, digits = 3)
  cat(sprintf("  mean observed FDR: TOLVAR %.4f, by hand %.4f; mean power: TOLVAR %.3f, by hand %.3f\n",
              mean(seed_scores$tolvar_fdr), mean(seed_scores$hand_fdr),
              mean(seed_scores$tolvar_power), mean(seed_scores$hand_power)))
}

peer_count <- ref$steps["counting", "time"]
t1 <- runs[[2]]$steps
t8 <- runs[[3]]$steps
kept_mb <- length(runs[[2]]$counts) * 4 / 2^20
bg_mb <- sum(ceiling(lens / background)) * length(libs) * 4 / 2^20
cat(sprintf("\nCounts of the windows window_counts() keeps %.1f MB, background counts %.2f MB\n", kept_mb, bg_mb))
cat("Goals\n")
goal("counting by hand / TOLVAR on 1 thread", peer_count / t1["counting", "time"], 5, FALSE)
goal("counting by hand / TOLVAR on 8 threads", peer_count / t8["counting", "time"], 20, FALSE)
goal("counting peak MB over start, 1 thread / (kept + background + 64)",
     (t1["counting", "peak"] - t1["counting", "before"]) / (kept_mb + bg_mb + 64), 1)
goal("counting peak MB over start, 8 threads / (kept + background + 8 x 64)",
     (t8["counting", "peak"] - t8["counting", "before"]) / (kept_mb + bg_mb + 8 * 64), 1)
goal("whole route, by hand / TOLVAR on 8 threads", sum(ref$steps[, "time"]) / sum(t8[, "time"]),
     1, FALSE)
if (!is.null(seed_scores)) {
  goal("mean observed region FDR of TOLVAR over the seeds", mean(seed_scores$tolvar_fdr), 0.05)
  goal("mean power, TOLVAR - by hand", mean(seed_scores$tolvar_power) -
         mean(seed_scores$hand_power), 0, FALSE)
}
cat("\nTime split of TOLVAR on 8 threads (share of the route):",
    paste(sprintf("%s %.0f%%", step_names, 100 * t8[step_names, "time"] / sum(t8[, "time"])),
          collapse = ", "), "\n")
