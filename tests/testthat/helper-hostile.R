# Tools for hostile input: objects R itself would never build, and a way to
# run a call that may only give a value or an R condition.

# A double vector of `values` whose dim attribute is `dim`, whatever it claims.
# R checks dim against the length when it is assigned, but not when an object
# is read back from a serialisation: the attribute is written under another
# name of three letters and renamed in the serialised text (which records the
# name's length), as an edited file would carry it.
lying_matrix <- function(values, dim) {
  x <- as.double(values)
  attr(x, "dmi") <- dim
  text <- rawToChar(serialize(x, NULL, ascii = TRUE))
  text <- sub("\ndmi\n", "\ndim\n", text, fixed = TRUE)
  y <- unserialize(charToRaw(text))
  stopifnot(identical(attr(y, "dim"), dim))
  y
}

# The outcome of a call that may give anything: "value", or the class of the
# condition that ended it. Warnings and messages are muffled, console output
# is swallowed; an error and an interrupt are both outcomes, never a crash.
outcome_of <- function(expr) {
  res <- "value"
  utils::capture.output(res <- withCallingHandlers(
    tryCatch({
      force(expr)
      "value"
    }, error = function(e) "error"),
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage")))
  res
}

# Calls R makes from the top level in a fresh process, where R checks that a
# .Call leaves the protection stack as it found it; the lines it printed.
run_in_fresh_r <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(TOLVAR))",
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-genome.R")))),
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-hostile.R")))),
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-reference.R")))),
    lines), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
}

# The seeded storm of fuzz calls: what each call ended in, R's error stream
# over all of them, the first sound call refused (deparsed), and a profile the
# library computes after the storm beside the plain-R reference.
# Each call is drawn from a seed of its own (drawn from `seed`), so a call is
# the same whatever ran before it and whichever process runs it: the storm can
# be split into `shards` processes, this one running every call whose index is
# `shard` modulo `shards`, and call i alone is reproduced by
# fuzz_storm(i, seed, only = i).
fuzz_storm <- function(n, seed, shard = 1, shards = 1, only = NULL) {
  set.seed(seed)
  seeds <- sample.int(.Machine$integer.max, n)
  mine <- if (is.null(only)) seq_len(n)[(seq_len(n) - 1) %% shards == shard - 1] else only
  # R reports a .Call that leaves the protection stack unbalanced on its error
  # stream, when it evaluates the call itself: the calls are built as call
  # objects and evaluated, with that stream collected.
  stream <- character()
  con <- textConnection("stream", "w", local = TRUE)
  sink(con, type = "message")
  sunk <- TRUE
  on.exit(if (sunk) { sink(type = "message"); close(con) }, add = TRUE)
  outcome <- character(length(mine))
  valid <- logical(length(mine))
  target <- character(length(mine))
  first_bad <- NULL
  for (k in seq_along(mine)) {
    set.seed(seeds[mine[k]])
    if (stats::runif(1) < 0.08) {
      target[k] <- "calibration"
      call <- fuzz_calibration()
    } else {
      target[k] <- sample(names(fuzz_targets), 1)
      call <- fuzz_one(fuzz_targets[[target[k]]], p_hostile = sample(c(0, 0.05, 0.2, 0.5), 1))
    }
    valid[k] <- call$valid
    outcome[k] <- outcome_of(eval(call$call, globalenv()))
    if (valid[k] && outcome[k] != "value" && is.null(first_bad)) first_bad <- call$call
  }
  sink(type = "message")
  close(con)
  sunk <- FALSE
  if (!is.null(first_bad)) {
    first_bad <- tryCatch(paste(utils::head(deparse(first_bad), 20), collapse = "\n"),
                          error = function(e) "(a call that does not deparse)")
  }
  s1 <- make_set(c(200, 150))
  s2 <- make_set(c(200, 150))
  cb <- closure_callbacks()
  list(index = mine, outcome = outcome, target = target, stream = stream, first_bad = first_bad,
       after = suppressWarnings(quiet(call_profile(s1, s2, width = 50, step = 20, cb = cb))),
       reference = suppressWarnings(ref_profile(s1, s2, width = 50, step = 20, cb = cb)))
}

# The storm in R processes of their own, which hold the package and the
# helpers but not testthat and what it loads: some statistics collect garbage
# in every window, and a full collection takes as long as the heap is large
# (one call may make a thousand of them). The shards run at once; their
# results are put back in the order of the calls, with the profile after each
# shard. Valgrind does not follow child processes: under it the storm runs in
# this process, in one shard.
fuzz_storm_apart <- function(n, seed, shards = fuzz_shards()) {
  if (under_valgrind()) return(fuzz_merge(list(fuzz_storm(n, seed))))
  outs <- vapply(seq_len(shards), function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(outs), add = TRUE)
  jobs <- lapply(seq_len(shards), function(i) parallel::mcparallel(run_in_fresh_r(sprintf(
    "saveRDS(fuzz_storm(%d, %d, shard = %d, shards = %d), %s)", n, seed, i, shards,
    deparse(outs[i])))))
  logs <- parallel::mccollect(jobs)
  parts <- lapply(seq_len(shards), function(i) {
    if (!file.exists(outs[i])) {
      stop("shard ", i, " of the storm ended without its results:\n",
           paste(unlist(logs[[i]]), collapse = "\n"))
    }
    readRDS(outs[i])
  })
  fuzz_merge(parts)
}

fuzz_shards <- function() {
  n <- suppressWarnings(as.integer(Sys.getenv("TOLVAR_FUZZ_SHARDS", "")))
  if (!is.na(n) && n > 0) n else 4L
}

# One storm from its shards: the calls in their order, every shard's stream,
# the first sound call refused, and each shard's profile after its calls.
fuzz_merge <- function(parts) {
  index <- unlist(lapply(parts, `[[`, "index"))
  o <- order(index)
  bad <- Filter(Negate(is.null), lapply(parts, `[[`, "first_bad"))
  list(index = index[o], outcome = unlist(lapply(parts, `[[`, "outcome"))[o],
       target = unlist(lapply(parts, `[[`, "target"))[o],
       stream = unlist(lapply(parts, `[[`, "stream")),
       first_bad = if (length(bad)) bad[[1]] else NULL,
       after = lapply(parts, `[[`, "after"), reference = lapply(parts, `[[`, "reference"))
}

# ---------------------------------------------------------------------------
# A seeded fuzzer. Every target is a function or entry point with, for each
# argument, a generator of valid values (all of them together make a call that
# must succeed) and generators of hostile ones. A call draws each argument
# valid or hostile, and sometimes one argument too few or too many.

fuzz_call_count <- function() {
  n <- suppressWarnings(as.integer(Sys.getenv("TOLVAR_FUZZ_CALLS", "")))
  if (!is.na(n) && n > 0) return(n)
  if (under_valgrind()) 80 else 1200
}

# The seed is fixed; TOLVAR_FUZZ_SEED explores other storms.
fuzz_seed <- function() {
  seed <- suppressWarnings(as.integer(Sys.getenv("TOLVAR_FUZZ_SEED", "")))
  if (is.na(seed)) 1212L else seed
}

one_of <- function(gens) gens[[sample.int(length(gens), 1)]]()

# Values wrong for almost any argument: types, lengths, NA and its kin, numbers
# outside every range.
hostile_values <- list(
  function() NULL, function() NA, function() NA_real_, function() NA_integer_,
  function() NaN, function() Inf, function() -Inf, function() -1, function() -1L, function() 0,
  function() 1e10, function() -2^31, function() 2^31, function() .Machine$double.xmax,
  function() .Machine$integer.max, function() "a", function() character(300), function() TRUE,
  function() list(1, 2), function() list(), function() integer(), function() double(),
  function() seq_len(300), function() stats::runif(300), function() rep(NA_real_, 300),
  function() c(NaN, stats::runif(299)), function() as.double(-(1:300)),
  function() rep(.Machine$integer.max, 300), function() matrix(stats::runif(1200), 300, 4),
  function() matrix(1:900, 300, 3), function() lying_matrix(stats::runif(1200), c(400L, 4L)),
  function() lying_matrix(stats::runif(1200), c(-3L, 4L)),
  function() lying_matrix(stats::runif(900), c(NA, 3L)), function() globalenv(),
  function() new.env(), function() function(x) x, function() mean,
  function() call("quote", as.name("x")), function() call("quote", quote(f(y))),
  function() complex(300), function() raw(300), function() factor("a"),
  function() data.frame(a = 1:3), function() structure(1:300, class = "odd"),
  function() methods::new("tolvar_test_set"), function() methods::new("tolvar_no_set", x = 1))

# An S4 object without any slot of a genome set.
methods::setClass("tolvar_no_set", representation(x = "numeric"), where = test_set_env)

# Statistics that misbehave: fail, print, warn, return what no statistic
# returns, collect garbage, or call the library again.
hostile_closures <- list(
  function() function(...) stop("boom"),
  function() function(...) "a",
  function() function(...) NULL,
  function() function(...) list(),
  function() function(...) list(1, 2),
  function() function(...) list(1, 2, "x"),
  function() function(...) list(1, 2, NULL),
  function() function(x, y) list(1, 2, x),
  function() function(...) NA,
  function() function(...) seq_len(1000),
  function() function(...) { cat("printing\n"); 1 },
  function() function(...) { warning("a warning"); 0.5 },
  function() function(...) { message("a message"); list(1, 2, 0.5) },
  function() function(...) { gc(); list(0, 0, 0.25) },
  function() function(...) new.env(),
  function() function(...) quote(x),
  function() function(...) invisible(),
  function() function(x) x[1e6],
  function() function(...) { .Call("annotate", matrix(0, 0, 4), matrix(0, 0, 3),
                                   PACKAGE = "TOLVAR"); 1 },
  function() function(...) TRUE,
  function() function() 1,
  # Statistics that change the call's own objects under it.
  function() function(...) { grow_in_place(set_slot_value("chr_lengths")); 1 },
  function() function(...) { grow_in_place(set_slot_value("genome_pos")); 1 },
  function() function(...) { grow_in_place(set_slot_value("genome_raw")); list(0, 0, 0.5) },
  function() function(...) {
    s <- fuzz_state$set
    if (is.environment(s)) attr(s, "genome_raw") <- NULL
    gc()
    1
  },
  function() function(...) {
    s <- fuzz_state$set
    if (is.environment(s)) attr(s, "genome_norm") <- stats::runif(3)
    gc()
    list(0, 0, 0.5)
  },
  function() mean, function() "mean", function() NULL, function() 1)

# A sound set of 300 bins (of the tests' own class or of the package's), and
# broken variants of each: slots of the wrong length, type or value.
# The last set made, for the statistics below that change a call's own
# objects while it runs.
fuzz_state <- new.env()
fuzz_set <- function() fuzz_state$set <- make_set(c(2000, 1000))
fuzz_genome_set <- function() {
  fuzz_state$set <- genome_set(10, c(chrA = 2000, chrB = 1000), stats::rpois(300, 5),
                               stats::runif(300))
}

# Adds 1e6 to the first value of a double vector in place, as any native code
# handed the vector may do.
grow_in_place <- function(v) {
  if (is.double(v) && length(v) >= 1) {
    .Call("coupling", 0L, 1L, 0L, v, 0L, 1L, 1e6, PACKAGE = "TOLVAR")
  }
  invisible()
}
set_slot_value <- function(name) {
  s <- fuzz_state$set
  if (isS4(s) || is.environment(s)) attr(s, name, exact = TRUE) else NULL
}
slot_breaks <- list(
  list("genome_raw", function() stats::runif(120)), list("genome_norm", function() "a"),
  list("genome_CF", function() NULL), list("genome_pos", function() seq_len(300)),
  list("bin_size", function() 0), list("bin_size", function() NA_real_),
  list("bin_size", function() -7), list("bin_size", function() 1e12),
  list("chr_lengths", function() c(2000, NA)), list("chr_lengths", function() c(2000, 3e9)),
  list("chr_lengths", function() c(5000, 1000)), list("chr_lengths", function() c(-5, 1000)),
  list("chr_lengths", function() 2000L), list("chr_names", function() character()),
  list("chr_names", function() 1:2), list("genome_pos", function() stats::runif(10)))
broken <- function(make) {
  lapply(slot_breaks, function(b) function() {
    s <- make()
    methods::slot(s, b[[1]], check = FALSE) <- b[[2]]()
    s
  })
}
broken_sets <- c(broken(fuzz_set), list(
  function() { s <- fuzz_set(); attr(s, "genome_raw") <- NULL; s },
  function() {
    # An environment whose attributes serve as the slots.
    e <- new.env()
    s <- fuzz_set()
    for (nm in methods::slotNames(s)) attr(e, nm) <- methods::slot(s, nm)
    fuzz_state$set <- e
  }))
broken_genome_sets <- broken(fuzz_genome_set)

# An argument: a valid generator and the hostile ones particular to it.
arg <- function(valid, ...) list(valid = valid, hostile = c(list(...), hostile_values))
closure_arg <- function(valid) {
  list(valid = valid, hostile = c(hostile_closures, hostile_values))
}

valid_stats <- list(
  math = list(function() mean, function() function(x) sum(x) / 3, function() stats::median),
  variance = list(function() stats::var, function() function(x) sum(abs(x))),
  test = list(function() stats::t.test, function() stats::wilcox.test,
              function() function(x, y) list(0, 0, 0.5)))

callback_args <- function() {
  env <- function() globalenv()
  list(test_a_env = arg(env), test_a = closure_arg(function() one_of(valid_stats$test)),
       variance_env = arg(env), variance = closure_arg(function() one_of(valid_stats$variance)),
       math_env = arg(env), math = closure_arg(function() one_of(valid_stats$math)),
       test_b = closure_arg(function() one_of(valid_stats$test)), test_b_env = arg(env))
}

# Regions of the 300-bin set, within its chromosomes; `margin` bases short of
# the end, where the entry point's own arithmetic reaches past the last bin.
fuzz_rois <- function(margin = 10) {
  n <- sample(c(0, 1, 300), 1)
  chr <- sample(1:2, n, replace = TRUE)
  len <- c(2000, 1000)[chr] - margin
  start <- floor(stats::runif(n, 1, len))
  stop <- pmin(len, start + floor(stats::runif(n, 1, 400)))
  cbind(as.double(chr), start, stop, deparse.level = 0)
}
fuzz_regions <- function() {
  r <- fuzz_rois(margin = 0)
  data.frame(chr = c("chrA", "chrB")[r[, 1]], start = r[, 2], stop = r[, 3])
}

fuzz_targets <- list(
  profile = list(kind = ".Call", name = "profile", args = c(list(
    value_kind = arg(function() sample(c(1, 2), 1)),
    aux_values = arg(function() if (stats::runif(1) < 0.5) NULL else stats::runif(300),
                     function() stats::runif(299)),
    window_step = arg(function() sample(c(NA, 10L, 100L), 1)),
    window_width = arg(function() sample(c(100L, 500L), 1)),
    set1 = do.call(arg, c(list(fuzz_set), broken_sets)),
    set2 = do.call(arg, c(list(function() if (stats::runif(1) < 0.5) NULL else fuzz_set()),
                          broken_sets))),
    callback_args())),
  roiprofile = list(kind = ".Call", name = "roiprofile", args = c(list(
    aux_values = arg(function() if (stats::runif(1) < 0.5) NULL else stats::runif(300)),
    value_kind = arg(function() sample(c(1, 2), 1)),
    rois = arg(fuzz_rois, function() lying_matrix(fuzz_rois(), c(301L, 3L)),
               function() cbind(1, -5, 3e9), function() cbind(3, 1, 10), function() cbind(NaN, 1, 10)),
    chr_offsets = arg(function() 200L, function() 5000L, function() -100L, function() NA_integer_),
    set1 = do.call(arg, c(list(fuzz_set), broken_sets)),
    set2 = do.call(arg, c(list(function() if (stats::runif(1) < 0.5) NULL else fuzz_set()),
                          broken_sets))),
    callback_args(),
    list(chr_ids = arg(function() c(1, 2), function() c(2, 1), function() c(1, NA), function() 1)))),
  annotate = list(kind = ".Call", name = "annotate", args = list(
    features = arg(function() cbind(0, stats::runif(300, 0, 1e4), stats::runif(300, 0, 1e4), 1:300),
                   function() cbind(0, c(NaN, Inf, -Inf, stats::runif(297)), 1e10, NA)),
    regions = arg(function() cbind(1:300, stats::runif(300, 0, 1e4), stats::runif(300, 0, 1e4)),
                  function() cbind(c(3e9, NA, -3e9), 1, 5e3)))),
  coupling = list(kind = ".Call", name = "coupling", args = list(
    positions = arg(function() as.integer(stats::runif(300, 0, 3000)),
                    function() c(NA, 1:299), function() rep(.Machine$integer.max, 300)),
    bin_size = arg(function() 10L, function() 0L),
    bin_positions = arg(function() as.integer(seq(1, 2991, by = 10))),
    cf_values = arg(function() double(300), function() double(10)),
    reach = arg(function() sample(c(0L, 3L, 50L), 1), function() -4L),
    max_distance = arg(function() 100L, function() 400L),
    weights = arg(function() stats::runif(100), function() stats::runif(10)))),
  window_profile = list(kind = "R", fn = window_profile, args = c(list(
    set1 = do.call(arg, c(list(fuzz_genome_set), broken_genome_sets)),
    set2 = arg(function() NULL, function() fuzz_genome_set()),
    width = arg(function() sample(c(100, 500), 1), function() 5, function() 105),
    step = arg(function() sample(c(10, 100), 1), function() 15),
    aux_values = arg(function() NULL, function() stats::runif(299)),
    values = arg(function() sample(c("normalised", "raw"), 1)),
    math = closure_arg(function() one_of(valid_stats$math)),
    variance = closure_arg(function() one_of(valid_stats$variance)),
    test_a = closure_arg(function() one_of(valid_stats$test)),
    test_b = closure_arg(function() one_of(valid_stats$test)),
    envir = arg(function() globalenv()),
    progress = arg(function() FALSE)))),
  roi_profile = list(kind = "R", fn = roi_profile, args = list(
    set1 = do.call(arg, c(list(fuzz_genome_set), broken_genome_sets)),
    set2 = arg(function() NULL, function() fuzz_genome_set()),
    regions = arg(fuzz_regions, function() data.frame(chr = "chrA", start = 0, stop = 5),
                  function() data.frame(chr = "chrB", start = 1, stop = 1001),
                  function() data.frame(chr = "chrQ", start = 1, stop = 5),
                  function() data.frame(chr = NA, start = NA, stop = 5),
                  function() data.frame(chr = "chrA", start = "1", stop = 5),
                  function() data.frame(chr = "chrA", start = 1, stop = Inf)),
    aux_values = arg(function() NULL, function() stats::runif(301)),
    values = arg(function() "raw"),
    math = closure_arg(function() one_of(valid_stats$math)),
    variance = closure_arg(function() one_of(valid_stats$variance)),
    test_a = closure_arg(function() one_of(valid_stats$test)),
    test_b = closure_arg(function() one_of(valid_stats$test)),
    progress = arg(function() FALSE),
    unknown_chr = arg(function() "error", function() "na"))),
  annotate_regions = list(kind = "R", fn = annotate_regions, args = list(
    regions = arg(fuzz_regions),
    features = arg(function() { f <- fuzz_regions(); f$name <- rep("f", nrow(f)); f }),
    same_chr = arg(function() sample(c(TRUE, FALSE), 1)),
    progress = arg(function() FALSE))),
  calibration_curve = list(kind = "R", fn = calibration_curve, args = list(
    keys = arg(function() sample(0:20, 300, replace = TRUE),
               function() c(NA, 1:299), function() rep(3e9, 300)),
    values = arg(function() sample(-50:50, 300, replace = TRUE),
                 function() sample(-50:50, 299, replace = TRUE)),
    max_key = arg(function() 20, function() 2^31),
    empty = arg(function() NA_real_))),
  coupling_factors = list(kind = "R", fn = coupling_factors, args = list(
    positions = arg(function() as.integer(stats::runif(300, 0, 3000))),
    bin_positions = arg(function() as.integer(seq(1, 2991, by = 10))),
    weights = arg(function() stats::runif(50)),
    bin_size = arg(function() 10),
    reach = arg(function() 5),
    max_distance = arg(function() 50))),
  genome_set = list(kind = "R", fn = genome_set, args = list(
    bin_size = arg(function() 10),
    chr_lengths = arg(function() c(chrA = 2000, chrB = 1000), function() c(2000, 3e9)),
    genome_raw = arg(function() stats::runif(300)),
    genome_norm = arg(function() stats::runif(300)))))

# One call of a target: the call object, and whether every argument is valid.
fuzz_one <- function(target, p_hostile) {
  values <- lapply(target$args, function(a) {
    if (stats::runif(1) < p_hostile) list(one_of(a$hostile), FALSE) else list(a$valid(), TRUE)
  })
  args <- lapply(values, `[[`, 1)
  valid <- all(vapply(values, `[[`, logical(1), 2))
  if (target$kind == ".Call") {
    r <- stats::runif(1)
    if (r < 0.05) {
      args <- args[-length(args)]; valid <- FALSE
    } else if (r < 0.1) {
      args <- c(args, list(NULL)); valid <- FALSE
    }
    call <- as.call(c(list(as.name(".Call"), target$name), unname(args),
                      list(PACKAGE = "TOLVAR")))
  } else {
    # R's own argument matching: an argument left out, or one it does not know.
    r <- stats::runif(1)
    if (r < 0.05) {
      args <- args[-sample.int(length(args), 1)]; valid <- FALSE
    } else if (r < 0.1) {
      args <- c(args, list(stats::runif(300))); valid <- FALSE
    }
    call <- as.call(c(list(target$fn), args))
  }
  list(call = call, valid = valid)
}

# calibration through .C: counts are true of the vectors, or NA or negative,
# which is all a caller may ever pass; types and NA values are mixed freely.
fuzz_calibration <- function() {
  n <- sample(c(0, 1, 300), 1)
  m <- sample(c(0, 5, 300), 1)
  args <- list(as.integer(m), sample(-2:(m + 2), n, replace = TRUE), integer(1),
               sample(-100:100, n, replace = TRUE), as.integer(n), double(m + 1),
               integer(m + 1))
  valid <- TRUE
  r <- stats::runif(1)
  if (r < 0.15) {
    args[[1]] <- sample(c(NA_integer_, -1L, -.Machine$integer.max), 1); valid <- FALSE
  } else if (r < 0.3) {
    args[[5]] <- sample(c(NA_integer_, -1L, 0L), 1); valid <- FALSE
  } else if (r < 0.45) {
    k <- sample.int(7, 1)
    args[[k]] <- one_of(list(function() as.double(args[[k]]), function() as.character(args[[k]]),
                             function() as.list(args[[k]]), function() NULL))
    valid <- FALSE
  } else if (r < 0.5) {
    args[[2]][1] <- NA_integer_; valid <- FALSE
  }
  list(call = as.call(c(list(as.name(".C"), "calibration"), args,
                        list(NAOK = stats::runif(1) < 0.5, PACKAGE = "TOLVAR"))),
       valid = valid)
}
