# Genome-wide window profiles: tiling, the bin cursor, console output.

# chr, start, stop, bins, first and last global bin of every window.
windows_of <- function(m) {
  unname(cbind(m[, 1:4, drop = FALSE], m[, 9], m[, 13]))
}

test_that("windows tile each chromosome as in the worked examples", {
  w <- function(chr, start, stop, bins, first) cbind(chr, start, stop, bins, first, first + bins - 1)
  cases <- list(
    list(lens = 100, width = 50, step = 10,
         want = w(1, seq(1, 91, 10), c(50, 60, 70, 80, 90, rep(100, 5)), c(5, 5, 5, 5, 5, 5, 4, 3, 2, 1),
                  0:9)),
    list(lens = 101, width = 50, step = 10,
         want = w(1, seq(1, 101, 10), c(50, 60, 70, 80, 90, 100, rep(101, 5)),
                  c(5, 5, 5, 5, 5, 5, 5, 4, 3, 2, 1), 0:10)),
    list(lens = 100, width = 50, step = NA, want = w(1, c(1, 51), c(50, 100), c(5, 5), c(0, 5))),
    # Gaps between windows; the last is full and one bin long.
    list(lens = 115, width = 10, step = 20,
         want = w(1, seq(1, 101, 20), seq(10, 110, 20), rep(1, 6), seq(0, 10, 2))),
    # The second chromosome's bins follow the first's, partial last bin included.
    list(lens = c(115, 30), width = 10, step = 20,
         want = rbind(w(1, seq(1, 101, 20), seq(10, 110, 20), rep(1, 6), seq(0, 10, 2)),
                      w(2, c(1, 21), c(10, 30), c(1, 1), c(12, 14)))),
    list(lens = c(101, 100), width = 50, step = NA,
         want = rbind(w(1, c(1, 51, 101), c(50, 100, 101), c(5, 5, 1), c(0, 5, 10)),
                      w(2, c(1, 51), c(50, 100), c(5, 5), c(11, 16)))),
    # A width that is no multiple of the bin size is shortened to whole bins.
    list(lens = 100, width = 35, step = 30,
         want = w(1, c(1, 31, 61, 91), c(30, 60, 90, 100), c(3, 3, 3, 1), c(0, 3, 6, 9))),
    # A chromosome of length 0 has no window and no bin.
    list(lens = c(0, 20), width = 10, step = 10, want = w(2, c(1, 11), c(10, 20), c(1, 1), c(0, 1))))
  for (case in cases) {
    m <- quiet(call_profile(indexed_set(case$lens, 10), NULL, width = case$width, step = case$step,
                            cb = range_callbacks))
    expect_equal(windows_of(m), unname(case$want), info = deparse(case[1:3]))
  }
})

test_that("the console shows each window, then a newline per chromosome", {
  s1 <- make_set(c(100, 0, 60), chr_names = c("chr1", "chrEmpty", "chrX"))
  out <- capture.output(invisible(call_profile(s1, NULL, width = 50)))
  expect_identical(out, c(
    paste0("chr1 start: 1 stop: 50 (chromosome length: 100)     \r ",
           "chr1 start: 51 stop: 100 (chromosome length: 100)     \r "),
    "",
    paste0("chrX start: 1 stop: 50 (chromosome length: 60)     \r ",
           "chrX start: 51 stop: 60 (chromosome length: 60)     \r ")))
})

test_that("a set without chromosomes gives a 0 x 19 matrix and no output", {
  s1 <- make_set(numeric(), chr_names = character())
  out <- capture.output(m <- call_profile(s1, NULL, width = 50))
  expect_identical(out, character())
  expect_identical(dim(m), c(0L, 19L))
})

test_that("math is tested before anything else", {
  # Everything else is wrong too: the math message comes first and nothing is printed.
  out <- capture.output(expect_error(
    .Call("profile", 1, NULL, NA, NA, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "mean", NULL,
          NULL, PACKAGE = "TOLVAR"),
    "^math should be function$"))
  expect_identical(out, character())
})

test_that("window_step NA is a step of the width", {
  s1 <- make_set(c(250, 101)); s2 <- make_set(c(250, 101))
  set.seed(1); a <- suppressWarnings(quiet(call_profile(s1, s2, width = 50, step = NA)))
  set.seed(1); b <- suppressWarnings(quiet(call_profile(s1, s2, width = 50, step = 50L)))
  expect_identical(a, b)
})

test_that("profile matches the reference on random genomes", {
  set.seed(42)
  for (iter in 1:60) {
    bs <- sample(c(1, 5, 10), 1)
    lens <- sample(c(1, bs, 3 * bs + 1, 47, 120, 333), sample(1:4, 1), replace = TRUE)
    step <- if (iter %% 5 == 0) NA else bs * sample(1:15, 1)
    # With step NA the width is the step, so it must be whole bins too.
    width <- bs * sample(1:12, 1) + if (is.na(step)) 0 else sample(c(0, 0, bs - 1), 1)
    s1 <- make_set(lens, bs)
    two <- iter %% 2 == 0
    s2 <- if (two) make_set(lens, bs) else NULL
    nb <- sum(bins_per_chr(lens, bs))
    aux <- if (iter %% 3 == 0) runif(nb) else NULL
    vk <- list(1, 2, NA, TRUE)[[iter %% 4 + 1]]
    cb <- callbacks()
    got <- suppressWarnings(quiet(call_profile(s1, s2, width, step, vk, aux, cb)))
    want <- suppressWarnings(ref_profile(s1, s2, width, step, vk, aux, cb))
    expect_identical(got, want, info = paste("iteration", iter))
  }
})

test_that("profile refuses tilings that are not sound", {
  s1 <- make_set(100)
  cases <- list(
    list(width = NA, step = NA, msg = "`window_width` must be a whole number, not NA"),
    list(width = 5, step = 10, msg = "`window_width` (5) must be at least the bin size (10)"),
    list(width = 50, step = 0, msg = "`window_step` (0) must be a positive multiple"),
    list(width = 50, step = -10, msg = "`window_step` (-10) must be a positive multiple"),
    list(width = 50, step = 15, msg = "`window_step` (15) must be a positive multiple"),
    list(width = 50, step = 5, msg = "`window_step` (5) must be a positive multiple"))
  for (case in cases) {
    expect_error(call_profile(s1, NULL, width = case$width, step = case$step), case$msg,
                 fixed = TRUE)
  }
})

# Adds 1000 to every element of a double vector in place, as any native code
# a closure calls could.
grow_in_place <- function(v) {
  invisible(.Call("coupling", 0L, 1L, rep(0L, length(v)), v, length(v), 1L, 1000,
                  PACKAGE = "TOLVAR"))
}

test_that("closures that change the genome set during a call change nothing the call read", {
  set.seed(31)
  lens <- c(2400, 1310)
  fresh <- function() {
    set.seed(32)
    list(s1 = make_set(lens + 0), s2 = make_set(lens + 0))
  }
  want <- with(fresh(), suppressWarnings(ref_profile(s1, s2, width = 50, step = 20)))
  cases <- list(
    # Lengths grown in place after the result was sized.
    grow_lengths = function(sets) {
      callbacks(math = function(x) { grow_in_place(sets$s1@chr_lengths); mean(x) })
    },
    # The series replaced in the object and the old vectors collected.
    replace_slots = function(sets) {
      callbacks(variance = function(x) {
        if (is.null(sets$replaced)) {
          s <- sets$s1
          s@genome_raw <- s@genome_raw * 0
          s@genome_norm <- s@genome_norm * 0
          sets$s1 <- s
          sets$replaced <- TRUE
          gc()
        }
        stats::var(x)
      })
    },
    # A promise forced while the standard functions are recognised.
    promise = function(sets) {
      env <- new.env(parent = globalenv())
      delayedAssign("mean.default", {
        grow_in_place(sets$s1@chr_lengths)
        base::mean.default
      }, assign.env = env)
      callbacks(env = env)
    })
  for (name in names(cases)) {
    for (n in 1:2) {
      sets <- list2env(fresh())
      s1 <- sets$s1
      cb <- cases[[name]](sets)
      got <- with_threads(n, suppressWarnings(quiet(call_profile(s1, sets$s2, width = 50,
                                                                 step = 20, cb = cb))))
      expect_identical(got, want, info = name)
      if (name != "replace_slots") expect_gt(s1@chr_lengths[1], 2400)
    }
  }
})

test_that("an environment serving as a genome set keeps its series for the whole call", {
  set.seed(33)
  s <- make_set(c(3000, 770))
  e <- new.env()
  for (name in methods::slotNames(s)) attr(e, name) <- methods::slot(s, name)
  cb <- callbacks(math = function(x) {
    if (!is.null(attr(e, "genome_raw"))) {
      attr(e, "genome_raw") <- NULL
      attr(e, "genome_CF") <- NULL
      gc()
    }
    mean(x)
  })
  got <- quiet(call_profile(e, NULL, width = 30, cb = cb))
  expect_identical(got, ref_profile(s, NULL, width = 30))
  expect_null(attr(e, "genome_raw"))
})

test_that("the quiet profile gives the same matrix, evaluations and warnings without progress text", {
  set.seed(31)
  s1 <- make_set(c(3000, 1500, 40), raw = rpois(455, 2))
  s2 <- make_set(c(3000, 1500, 40), raw = rpois(455, 2))
  # The routine of the package's own profiles, without progress text.
  call_quiet <- function(cb) {
    block <- TOLVAR:::callback_block(cb$math, cb$variance, cb$test_a, cb$test_b, cb$math_env,
                                     "test")
    TOLVAR:::native_profile(s1, s2, 100L, 50L, NULL, 2, block, quiet = TRUE)
  }
  chatty_mean <- function(x) {
    cat("#")
    mean(x)
  }
  for (threads in c(1, 2)) {
    old <- tolvar_threads(threads)
    for (cb in list(callbacks(), callbacks(math = chatty_mean))) {
      warned <- list(loud = 0, quiet = 0)
      count <- function(kind) function(w) {
        warned[[kind]] <<- warned[[kind]] + 1
        invokeRestart("muffleWarning")
      }
      loud_text <- utils::capture.output(loud <- withCallingHandlers(
        call_profile(s1, s2, width = 100, step = 50, cb = cb), warning = count("loud")))
      quiet_text <- utils::capture.output(q <- withCallingHandlers(
        call_quiet(cb), warning = count("quiet")))
      expect_identical(q, untested_as_na(loud))
      expect_gt(warned$loud, 0)
      expect_identical(warned$quiet, warned$loud)
      # Only what the statistics print reaches the console.
      closure_text <- gsub("[^#]", "", paste(loud_text, collapse = ""))
      expect_identical(paste(quiet_text, collapse = ""), closure_text)
    }
    tolvar_threads(old)
  }
})

test_that("one chromosome's rows, read where its bins lie, are those of its own set", {
  # (What a worker forked by a parallel profile computes from the caller's sets.)
  set.seed(32)
  lens <- c(115, 0, 30, 101)
  bins <- bins_per_chr(lens, 10)
  first <- c(0, cumsum(bins))
  s1 <- make_set(lens, raw = rpois(sum(bins), 3))
  s2 <- make_set(lens, raw = rpois(sum(bins), 3))
  aux <- stats::runif(sum(bins))
  block <- TOLVAR:::callback_block(mean, stats::var, stats::t.test, stats::wilcox.test,
                                   globalenv(), "test")
  prof <- function(a, b, x, ...) TOLVAR:::native_profile(a, b, 30L, 10L, x, 2, block, ...)
  whole <- quiet(prof(s1, s2, aux))
  for (j in seq_along(lens)) {
    idx <- first[j] + seq_len(bins[j])
    text <- capture.output(one <- prof(s1, s2, aux, chromosome = j))
    text_alone <- capture.output(alone <- prof(TOLVAR:::chromosome_slice(s1, j, first[j], bins[j]),
                                               TOLVAR:::chromosome_slice(s2, j, first[j], bins[j]),
                                               aux[idx]))
    alone[, 1] <- j
    expect_identical(one, alone, info = j)
    expect_identical(one, whole[whole[, 1] == j, , drop = FALSE], info = j)
    expect_identical(text, text_alone, info = j)
  }
  expect_identical(dim(prof(s1, NULL, NULL, chromosome = 9, quiet = TRUE)), c(0L, 19L))
  expect_error(prof(s1, NULL, NULL, chromosome = -1), "profile_run: `chromosome` must be 0")
})
