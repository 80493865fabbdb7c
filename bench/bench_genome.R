# A human genome of counts: hg19's 24 chromosomes in bins of 50 bases (61.9
# million bins), two samples of Poisson read counts (raw = counts, normalised =
# reads per million), profiled in windows of 500 bases every 250 (12.4 million
# windows). Every variant runs in an R process of its own, which reads the
# genome sets from disk, so that its time and its peak memory are its own:
#
#   make bench-genome                          the whole genome
#   TOLVAR_BENCH_SCALE=0.1 make bench-genome   chromosomes a tenth as long
#   TOLVAR_BENCH_VARIANTS=ttest_1,base_r ...   some variants only
#
# Peak memory is the process's own high-water mark (VmHWM) and, sampled every
# 0.2 s, the proportional set size of the process and its forked workers
# together (shared pages counted once; the resident size of a process without
# workers). Matrices are compared at the end: every
# TOLVAR matrix with the single-threaded one of the same statistics, and the
# vectorised base-R columns with the default profile (all.equal).
#
# The floor for the threads: writing every page of a fresh matrix of the
# result's size once, from 1 and from 8 threads (bench/page_writes.c, a process
# of its own, median of three runs), which is what the result's memory costs
# any program on this machine.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

bench_dir <- dirname(normalizePath(sub("^--file=", "",
                                      grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "hg19.R"))
bin_size <- 50
width <- 500
step <- 250

# name, statistics, threads, how the call is spread, and the variant whose
# matrix it must equal.
variants <- data.frame(
  name = c("default_1", "default_8", "default_mc4", "ttest_1", "ttest_8", "ttest_mc4", "one_1",
           "one_8", "base_r"),
  stats = c("default", "default", "default", "ttest", "ttest", "ttest", "one", "one", "base"),
  threads = c(1, 8, 1, 1, 8, 1, 1, 8, 1),
  spread = c("none", "none", "mc4", "none", "none", "mc4", "none", "none", "none"),
  reference = c(NA, "default_1", "default_1", NA, "ttest_1", "ttest_1", NA, "one_1", "default_1"),
  stringsAsFactors = FALSE)
described <- c(
  default_1 = "default statistics, 1 thread",
  default_8 = "default statistics, 8 threads",
  default_mc4 = "default statistics, MulticoreParam(4) workers",
  ttest_1 = "test_b = t.test, 1 thread",
  ttest_8 = "test_b = t.test, 8 threads",
  ttest_mc4 = "test_b = t.test, MulticoreParam(4) workers",
  one_1 = "one sample (mean, var), 1 thread",
  one_8 = "one sample (mean, var), 8 threads",
  base_r = "vectorised base R, the same 19 columns")

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# ---- the genome sets, made once by a process of their own -------------------
make_inputs <- function(dir, scale) {
  suppressPackageStartupMessages(library(TOLVAR))
  lens <- pmax(1, round(hg19 * scale))
  nb <- sum(ceiling(lens / bin_size))
  set.seed(2011)
  sample_set <- function(lambda) {
    raw <- as.double(stats::rpois(nb, lambda))
    genome_set(bin_size, lens, raw, raw / sum(raw) * 1e6)
  }
  saveRDS(sample_set(15), file.path(dir, "s1.rds"), compress = FALSE)
  saveRDS(sample_set(16), file.path(dir, "s2.rds"), compress = FALSE)
}

# ---- vectorised base R ---------------------------------------------------------
# What a good R programmer would write for the default profile: window sums
# from cumulative sums, the Welch test in closed form, and the Wilcoxon rank sum
# from tallies of the counts (exact where R is exact: no ties; otherwise the
# normal approximation with continuity and tie correction). Chromosome by
# chromosome, to keep the temporaries small. Clipped windows at a chromosome's
# end, a few per chromosome, go through R's own functions.
base_profile <- function(s1, s2, width, step) {
  bs <- s1@bin_size
  lens <- s1@chr_lengths
  wb <- width %/% bs
  sb <- step %/% bs
  full_width <- wb * bs
  bins <- ceiling(lens / bs)
  first <- c(0, cumsum(bins))
  counts <- ceiling(lens / step)
  row0 <- c(0, cumsum(counts))
  out <- matrix(NA_real_, sum(counts), 19)
  group <- function(a, b) if (b == 0) a else group(b, a %% b)
  g <- group(wb, sb)
  per_window <- wb / g
  for (j in seq_along(lens)) {
    len <- lens[j]
    idx <- first[j] + seq_len(bins[j])
    r1 <- s1@genome_raw[idx]
    r2 <- s2@genome_raw[idx]
    n1 <- s1@genome_norm[idx]
    n2 <- s2@genome_norm[idx]
    cf <- s1@genome_CF[idx]
    k <- seq_len(counts[j]) - 1
    start <- k * step + 1
    tstop <- start + full_width - 1
    full <- tstop < len
    stop <- ifelse(full, tstop, len)
    b <- ifelse(full, wb, trunc((len - start) / bs + 1))
    a <- k * sb
    window_sum <- function(x) {
      cs <- c(0, cumsum(x))
      cs[a + b + 1] - cs[a + 1]
    }
    mean_of <- function(x) window_sum(x) / b
    # The sum of squares can cancel a hair below zero for a constant window.
    var_of <- function(x, m) {
      ifelse(b < 2, NA_real_, pmax((window_sum(x * x) - b * m * m) / (b - 1), 0))
    }
    m_cf <- mean_of(cf)
    m_r1 <- mean_of(r1)
    m_r2 <- mean_of(r2)
    m_n1 <- mean_of(n1)
    m_n2 <- mean_of(n2)
    v1 <- var_of(n1, m_n1)
    v2 <- var_of(n2, m_n2)
    # Counts are whole numbers: b * sum of squares equals the squared sum
    # exactly when a window is constant, and these variances are exact.
    sq1 <- window_sum(r1 * r1)
    sq2 <- window_sum(r2 * r2)
    s_r1 <- m_r1 * b
    s_r2 <- m_r2 * b
    vr1 <- (b * sq1 - s_r1 * s_r1) / (b * (b - 1))
    vr2 <- (b * sq2 - s_r2 * s_r2) / (b * (b - 1))
    tested <- b > 4 & !(vr1 == 0 & vr2 == 0)
    se2 <- vr1 / b + vr2 / b
    tstat <- (m_r1 - m_r2) / sqrt(se2)
    df <- se2^2 / ((vr1 / b)^2 / (b - 1) + (vr2 / b)^2 / (b - 1))
    p_t <- 2 * stats::pt(-abs(tstat), df)

    # Tallies of each count value over groups of g bins; a full window is
    # `per_window` consecutive groups.
    values <- sort(unique(c(r1, r2)))
    nv <- length(values)
    ng <- length(r1) %/% g
    tally <- function(x) {
      code <- match(x[seq_len(ng * g)], values)
      matrix(tabulate((code - 1) * ng + rep(seq_len(ng), each = g), ng * nv), ng, nv)
    }
    t1 <- tally(r1)
    t2 <- tally(r2)
    fw <- which(full)
    gfirst <- a[fw] / g + 1
    u <- numeric(length(fw))
    less <- numeric(length(fw))
    ties <- numeric(length(fw))
    for (v in seq_len(nv)) {
      cx <- 0
      cy <- 0
      for (h in seq_len(per_window) - 1) {
        cx <- cx + t1[gfirst + h, v]
        cy <- cy + t2[gfirst + h, v]
      }
      u <- u + cx * (less + cy / 2)
      less <- less + cy
      tt <- cx + cy
      ties <- ties + tt^3 - tt
    }
    nx <- wb
    ny <- wb
    z <- u - nx * ny / 2
    sigma <- sqrt(nx * ny / 12 * ((nx + ny + 1) - ties / ((nx + ny) * (nx + ny - 1))))
    zc <- (z - sign(z) * 0.5) / sigma
    p_normal <- 2 * pmin(stats::pnorm(zc), stats::pnorm(zc, lower.tail = FALSE))
    p_w <- rep(NA_real_, length(b))
    p_w[fw] <- p_normal
    if (nx < 50 && ny < 50) {
      ex <- which(ties == 0)
      ue <- u[ex]
      upper <- ue > nx * ny / 2
      p_exact <- numeric(length(ex))
      p_exact[upper] <- stats::pwilcox(ue[upper] - 1, nx, ny, lower.tail = FALSE)
      p_exact[!upper] <- stats::pwilcox(ue[!upper], nx, ny)
      p_w[fw[ex]] <- pmin(2 * p_exact, 1)
    }
    for (w in which(!full & tested)) {
      x <- r1[a[w] + seq_len(b[w])]
      y <- r2[a[w] + seq_len(b[w])]
      p_t[w] <- stats::t.test(x, y)$p.value
      p_w[w] <- suppressWarnings(stats::wilcox.test(x, y))$p.value
    }
    rows <- row0[j] + seq_along(k)
    out[rows, ] <- cbind(
      j, start, stop, b, m_cf, NA, m_r1, m_r2, m_n1, m_n2,
      ifelse(m_cf == 0, -1, m_n1 / m_cf), ifelse(m_cf == 0, -1, m_n2 / m_cf), v1, v2,
      ifelse(m_n1 == 0, -1, sqrt(v1) / m_n1), ifelse(m_n2 == 0, -1, sqrt(v2) / m_n2),
      ifelse(m_n2 == 0, -1, m_n1 / m_n2),
      ifelse(tested, p_t, 0), ifelse(tested, p_w, 0))
  }
  out
}

# ---- one variant, in a process of its own --------------------------------------
run_variant <- function(dir, name) {
  suppressPackageStartupMessages(library(TOLVAR))
  v <- variants[variants$name == name, ]
  # One sample reads only the first set.
  s1 <- readRDS(file.path(dir, "s1.rds"))
  s2 <- if (v$stats != "one") readRDS(file.path(dir, "s2.rds"))
  loaded_kb <- status_kb("VmRSS")
  input_bytes <- as.numeric(utils::object.size(s1)) + as.numeric(utils::object.size(s2))
  tolvar_threads(v$threads)
  param <- NULL
  if (v$spread != "none") {
    suppressPackageStartupMessages(library(BiocParallel))
    param <- MulticoreParam(4)
  }
  seconds <- system.time(m <- switch(v$stats,
    default = window_profile(s1, s2, width = width, step = step, progress = FALSE,
                             BPPARAM = param),
    ttest = window_profile(s1, s2, width = width, step = step, test_b = stats::t.test,
                           progress = FALSE, BPPARAM = param),
    one = window_profile(s1, width = width, step = step, progress = FALSE, BPPARAM = param),
    base = base_profile(s1, s2, width, step)))[["elapsed"]]
  peak_kb <- status_kb("VmHWM")
  # The sampler of the process tree stops here: saving is not the variant's.
  file.create(file.path(dir, paste0(name, ".computed")))
  saveRDS(m, file.path(dir, paste0(name, ".rds")), compress = FALSE)
  saveRDS(list(seconds = seconds, peak_kb = peak_kb, loaded_kb = loaded_kb,
               input_bytes = input_bytes, result_bytes = as.numeric(utils::object.size(m)),
               rows = nrow(m)),
          file.path(dir, paste0(name, ".info.rds")))
}

# Runs `Rscript this-file args` and samples the summed proportional set size of
# the process and its children; returns the peak in kB. A process without
# children is sampled by its resident size instead: reading smaps_rollup walks
# every page table of the process under its memory lock, which stalls the
# threads of a profile at every sample (8 threads 30% slower on the genome).
run_child <- function(script, args, dir, tag) {
  peak_file <- file.path(dir, paste0(tag, ".pss"))
  sampler <- file.path(dir, "sample.sh")
  writeLines(c(
    "tree() { echo $1; for c in $(pgrep -P $1); do tree $c; done; }",
    "\"$@\" & pid=$!",
    "peak=0",
    "while kill -0 $pid 2>/dev/null && [ ! -e \"$DONE_FILE\" ]; do",
    "  total=0",
    "  procs=$(tree $pid)",
    "  if [ \"$procs\" = \"$pid\" ]; then",
    "    k=$(awk '/^VmRSS:/ {print $2}' /proc/$pid/status 2>/dev/null)",
    "    total=${k:-0}",
    "  else",
    "    for p in $procs; do",
    "      k=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null)",
    "      total=$((total + ${k:-0}))",
    "    done",
    "  fi",
    "  [ $total -gt $peak ] && peak=$total",
    "  sleep 0.2",
    "done",
    "wait $pid; rc=$?",
    "echo $peak > \"$PEAK_FILE\"",
    "exit $rc"), sampler)
  rscript <- file.path(R.home("bin"), "Rscript")
  rc <- system2("env", c(paste0("PEAK_FILE=", peak_file),
                         paste0("DONE_FILE=", file.path(dir, paste0(tag, ".computed"))),
                         "bash", sampler, rscript, script, args))
  if (rc != 0) stop("the benchmark process for ", tag, " failed")
  as.numeric(readLines(peak_file))
}

# Seconds to write every page of `bytes` of fresh memory from `threads`
# threads: the median of three runs of bench/page_writes.c.
page_write_seconds <- function(helper, bytes, threads) {
  runs <- vapply(1:3, function(i) {
    out <- system2(helper, c(sprintf("%.0f", bytes), threads), stdout = TRUE)
    as.numeric(out[length(out)])
  }, 1)
  stats::median(runs)
}

build_page_writes <- function(script, dir) {
  helper <- file.path(dir, "page_writes")
  cc <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE)
  cc <- strsplit(cc[length(cc)], " +")[[1]]
  source_file <- file.path(dirname(script), "page_writes.c")
  rc <- system2(cc[1], c(cc[-1], "-O2", "-pthread", "-o", helper, source_file))
  if (rc != 0) stop("could not compile ", source_file)
  helper
}

main <- function() {
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  scale <- as.numeric(Sys.getenv("TOLVAR_BENCH_SCALE", "1"))
  chosen <- Sys.getenv("TOLVAR_BENCH_VARIANTS", "")
  run <- if (nzchar(chosen)) strsplit(chosen, ",")[[1]] else variants$name
  unknown <- setdiff(run, variants$name)
  if (length(unknown)) stop("unknown variants: ", paste(unknown, collapse = ", "))
  run <- variants$name[variants$name %in% run]
  dir <- tempfile("bench-genome-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)

  lens <- pmax(1, round(hg19 * scale))
  nb <- sum(ceiling(lens / bin_size))
  nw <- sum(ceiling(lens / step))
  cat(sprintf("Genome: %d chromosomes (hg19 x %g), %.1f million bins of %d bases; %.2f million windows of %d bases every %d\n",
              length(lens), scale, nb / 1e6, bin_size, nw / 1e6, width, step))
  cat(sprintf("Machine: %d logical cores; figures are single runs on a shared machine\n",
              parallel::detectCores()))
  make_seconds <- system.time(run_child(script, c("--inputs", dir, scale), dir, "inputs"))
  cat(sprintf("Inputs made in %.0f s\n\n", make_seconds[["elapsed"]]))

  info <- list()
  for (name in run) {
    pss <- run_child(script, c("--variant", dir, name), dir, name)
    info[[name]] <- c(readRDS(file.path(dir, paste0(name, ".info.rds"))), pss_kb = pss)
  }
  result_bytes <- 19 * 8 * nw
  helper <- build_page_writes(script, dir)
  pages <- c(one = page_write_seconds(helper, result_bytes, 1),
             eight = page_write_seconds(helper, result_bytes, 8))
  set_bytes <- file.size(file.path(dir, "s1.rds"))
  cat(sprintf("Inputs %.2f GB (two genome sets; one sample reads one) + result %.2f GB (%.0f x 19 doubles)\n",
              2 * set_bytes / 1e9, 19 * 8 * nw / 1e9, nw))
  cat(sprintf("%-56s %9s %9s %9s %9s %9s  %s\n", "variant", "seconds", "us/window", "peak GB",
              "tree GB", "x(in+out)", "same as"))
  for (name in run) {
    i <- info[[name]]
    ref <- variants$reference[variants$name == name]
    same <- if (is.na(ref)) "(reference)" else if (!ref %in% run) "(reference not run)" else {
      m <- readRDS(file.path(dir, paste0(name, ".rds")))
      r <- readRDS(file.path(dir, paste0(ref, ".rds")))
      if (name == "base_r") {
        dimnames(r) <- NULL
        same <- vapply(seq_len(19), function(k) {
          eq <- all.equal(r[, k], m[, k])
          if (isTRUE(eq)) "TRUE" else paste(eq, collapse = "; ")
        }, "", USE.NAMES = FALSE)
        off <- which(same != "TRUE")
        worst <- max(0, suppressWarnings(as.numeric(sub(".*difference: ", "", same[off]))),
                     na.rm = TRUE)
        sprintf("%s: all.equal in %d of 19 columns%s", ref, 19 - length(off),
                if (length(off)) sprintf(" (not %s; largest mean relative difference %.1e)",
                                         paste(TOLVAR::stats_columns[off], collapse = ", "), worst)
                else "")
      } else {
        sprintf("%s: identical() %s", ref, identical(m, r))
      }
    }
    ratio <- i$peak_kb * 1024 / (i$input_bytes + i$result_bytes)
    cat(sprintf("%-56s %9.2f %9.3f %9.2f %9.2f %9.2f  %s\n", described[[name]], i$seconds,
                1e6 * i$seconds / i$rows, i$peak_kb * 1024 / 1e9, i$pss_kb * 1024 / 1e9,
                ratio, same))
  }
  cat(sprintf("%-56s %9.2f\n%-56s %9.2f\n",
              sprintf("writing every page of a %.2f GB matrix once, 1 thread", result_bytes / 1e9),
              pages[["one"]], "  the same, 8 threads", pages[["eight"]]))
  secs <- vapply(info, function(i) i$seconds, 1)
  cat("\nGoals:\n")
  if (all(c("default_1", "base_r") %in% run)) {
    cat(sprintf("  default, 1 thread, at most half the base-R time: %.2f s vs %.2f s (%.2fx base R)\n",
                secs[["default_1"]], secs[["base_r"]], secs[["default_1"]] / secs[["base_r"]]))
  }
  if (all(c("default_1", "default_8") %in% run)) {
    cat(sprintf("  8 threads at least 5x faster than 1: %.2f s vs %.2f s, %.2fx\n",
                secs[["default_8"]], secs[["default_1"]], secs[["default_1"]] / secs[["default_8"]]))
  }
  if ("default_8" %in% run) {
    cat(sprintf(paste0("  8 threads at most 1.5x the time of writing the result's pages from 8 threads: ",
                       "%.2f s vs %.2f s, %.2fx%s\n"),
                secs[["default_8"]], pages[["eight"]], secs[["default_8"]] / pages[["eight"]],
                if (!"default_1" %in% run) "" else
                  sprintf(" (1 thread's time over 8 is %.2f s)", secs[["default_1"]] / 8)))
  }
  if ("default_8" %in% run) {
    cat(sprintf("  two samples in under 5 s on 8 threads (whole genome): %.2f s%s\n",
                secs[["default_8"]], if (scale == 1) "" else
                  sprintf(" at this scale, about %.0f s scaled to the whole genome",
                          secs[["default_8"]] / scale)))
  }
  cat(sprintf("  peak at most 1.1x inputs + result: %s\n",
              paste(sprintf("%s %.2fx", names(info), vapply(info, function(i)
                i$peak_kb * 1024 / (i$input_bytes + i$result_bytes), 1)), collapse = ", ")))
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--inputs") {
  make_inputs(args[2], as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "--variant") {
  run_variant(args[2], args[3])
} else {
  main()
}
