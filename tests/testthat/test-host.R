# The frame every entry point shares: protection, callback errors, results that
# are not lists.

test_that("the protection stack stays balanced after normal calls and callback errors", {
  # R reports an unbalanced .Call on stderr only; watch it from a fresh process,
  # calling .Call from top level where R checks the balance.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(TOLVAR))",
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-genome.R")))),
    "s1 <- make_set(c(120, 75)); s2 <- make_set(c(120, 75)); e <- globalenv()",
    "boom <- function(x, y) stop('boom')",
    "for (i in 1:3) {",
    "  invisible(capture.output(suppressWarnings({",
    "  .Call('profile', 1, NULL, 10L, 50L, s1, s2, e, t.test, e, var, e, mean, wilcox.test, e, PACKAGE = 'TOLVAR')",
    "  .Call('roiprofile', NULL, 2, rbind(c(1, 1, 100), c(2, 11, 51)), 12L, s1, s2, e, t.test, e, var, e, mean, wilcox.test, e, c(1, 2), PACKAGE = 'TOLVAR')",
    "  try(.Call('profile', 1, NULL, 10L, 50L, s1, s2, e, boom, e, var, e, mean, wilcox.test, e, PACKAGE = 'TOLVAR'), silent = TRUE)",
    "  try(.Call('roiprofile', NULL, 2, rbind(c(1, 1, 100)), 12L, s1, s2, e, t.test, e, var, e, mean, boom, e, c(1, 2), PACKAGE = 'TOLVAR'), silent = TRUE)",
    "  try(.Call('roiprofile', NULL, 2, rbind(c(1, 1, 100)), 12L, s1, s2, e, t.test, e, var, e, 'mean', boom, e, c(1, 2), PACKAGE = 'TOLVAR'), silent = TRUE)",
    "  try(.Call('profile', 1, NULL, 10L, 50L, s1, s2, e, function(x, y) 1, e, var, e, mean, wilcox.test, e, PACKAGE = 'TOLVAR'), silent = TRUE)",
    "  }), type = 'output'))",
    "}",
    "cat('finished\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_true("finished" %in% out, info = paste(out, collapse = "\n"))
  expect_false(any(grepl("imbalance", out)), info = paste(out, collapse = "\n"))
})

test_that("an error in a closure ends the call with R's error and the next call works", {
  s1 <- make_set(c(120, 75)); s2 <- make_set(c(120, 75))
  boom <- function(...) stop("boom in closure")
  for (slot_name in c("math", "variance", "test_a", "test_b")) {
    args <- list(); args[[slot_name]] <- boom
    cb <- do.call(callbacks, args)
    expect_error(quiet(call_profile(s1, s2, width = 60, cb = cb)), "boom in closure")
    expect_error(quiet(call_roiprofile(s1, s2, rbind(c(1, 1, 100)), c(1, 2), 12L, cb = cb)),
                 "boom in closure")
  }
  cb <- callbacks(test_b = function(x, y) list(0, 0, 1))
  expect_identical(quiet(call_profile(s1, s2, width = 60, cb = cb)),
                   suppressWarnings(ref_profile(s1, s2, width = 60, cb = cb)))
})

test_that("a test that returns no list of three elements is an R error", {
  s1 <- make_set(100); s2 <- make_set(100)
  for (bad in list(function(x, y) 0.5, function(x, y) list(1, 2), function(x, y) NULL)) {
    cb <- callbacks(test_a = bad)
    expect_error(quiet(call_profile(s1, s2, width = 100, cb = cb)),
                 "`test_a` must return a list whose third element is the p-value")
  }
  # A p-value that is no number comes through R's coercion, as NA.
  cb <- callbacks(test_a = function(x, y) list(1, 2, "x"), test_b = function(x, y) list(1, 2, NULL))
  m <- suppressWarnings(quiet(call_profile(s1, s2, width = 100, cb = cb)))
  expect_true(all(is.na(m[, 18:19])))
})

test_that("profiles survive the garbage collector running at every allocation", {
  s1 <- make_set(c(60, 35)); s2 <- make_set(c(60, 35))
  aux <- runif(10)
  cb <- callbacks(math = function(x) sum(x) / 2, variance = function(x) sum(x * x),
                  test_a = function(x, y) list(1, 2, sum(x - y)),
                  test_b = function(x, y) list(1, 2, sum(x + y)))
  rois <- rbind(c(1, 1, 51), c(2, 11, 35), c(NA, 1, 2))
  want_p <- quiet(call_profile(s1, s2, width = 30, step = 10, aux = aux, cb = cb))
  want_r <- quiet(call_roiprofile(s1, s2, rois, c(1, 2), 6L, aux = aux, cb = cb))
  gctorture(TRUE)
  got_p <- quiet(call_profile(s1, s2, width = 30, step = 10, aux = aux, cb = cb))
  got_r <- quiet(call_roiprofile(s1, s2, rois, c(1, 2), 6L, aux = aux, cb = cb))
  gctorture(FALSE)
  expect_identical(got_p, want_p)
  expect_identical(got_r, want_r)
})

test_that("the library exports its six entry points and its registration routine", {
  dll <- getLoadedDLLs()[["TOLVAR"]]
  so <- dll[["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  syms <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  # Every kind of symbol counts: the weak (W, V) and unique (u) copies of C++
  # templates would bind to other libraries' copies as much as code (T) does.
  fields <- strsplit(trimws(syms[nzchar(trimws(syms))]), "[[:space:]]+")
  expect_true(all(lengths(fields) == 3L), info = paste(syms, collapse = "\n"))
  exported <- sort(sub("@.*", "", vapply(fields, `[`, "", 3L)))
  expect_identical(exported, sort(c("annotate", "calculate", "calibration", "coupling",
                                    "profile", "roiprofile", "R_init_TOLVAR")),
                   info = paste(syms, collapse = "\n"))
  kinds <- vapply(fields, `[`, "", 2L)
  expect_true(all(kinds == "T"), info = paste(syms, collapse = "\n"))
})

test_that("R checks every call against the registered routines", {
  m <- matrix(0, 300, 4)
  cases <- list(
    annotate = quote(.Call("annotate", m, PACKAGE = "TOLVAR")),
    coupling = quote(.Call("coupling", 1L, 10L, PACKAGE = "TOLVAR")),
    profile = quote(.Call("profile", 1, NULL, PACKAGE = "TOLVAR")),
    roiprofile = quote(.Call("roiprofile", NULL, 1, m, PACKAGE = "TOLVAR")),
    calibration = quote(.C("calibration", 3L, PACKAGE = "TOLVAR")),
    calibration_types = quote(.C("calibration", 3, 1:2, 0L, 1:2, 2L, double(4), integer(4),
                                 PACKAGE = "TOLVAR"))
  )
  for (name in names(cases)) {
    expect_error(eval(cases[[name]]), "argument|arguments", info = name)
  }
  # calculate takes plain integers: no R call may reach it.
  expect_error(.Call("calculate", NULL, 1, m, 0L, NULL, NULL, 0L, 0L, NULL, NULL, NULL, NULL,
                     NULL, mean, NULL, NULL, PACKAGE = "TOLVAR"), "not available")
  expect_error(.Call("calculate", NULL, 1, m, 0L, NULL, NULL, 0L, 0L, NULL, NULL, NULL, NULL,
                     NULL, mean, NULL, NULL), "not (available|in load table)")
  # Names still find the routines.
  expect_true(is.loaded("profile", PACKAGE = "TOLVAR"))
  expect_false(is.loaded("calculate", PACKAGE = "TOLVAR"))
})

test_that("every entry point refuses every wrong number of arguments", {
  big <- matrix(runif(1200), 300, 4)
  # .Call.graphics records on the current device: give it one that writes nothing.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  counts <- c(profile = 14, roiprofile = 15, annotate = 2, coupling = 7)
  for (name in names(counts)) {
    n <- counts[[name]]
    for (k in unique(c(0, 1, n - 1, n + 1, 2 * n))) {
      args <- rep(list(big), k)
      for (iface in c(".Call", ".Call.graphics")) {
        call <- as.call(c(as.name(iface), list(name), args, list(PACKAGE = "TOLVAR")))
        expect_error(eval(call), sprintf("Incorrect number of arguments \\(%d\\), expecting %d",
                                         k, n), info = paste(iface, name, k))
      }
    }
  }
  ints <- seq_len(300)
  for (k in c(0, 1, 6, 8, 14)) {
    call <- as.call(c(quote(.C), list("calibration"), rep(list(ints), k),
                      list(PACKAGE = "TOLVAR")))
    expect_error(eval(call), sprintf("Incorrect number of arguments \\(%d\\), expecting 7", k),
                 info = k)
  }
})

test_that(".C refuses an argument of calibration of the wrong type", {
  good <- list(3L, rep(1L, 300), 0L, rep(2L, 300), 300L, double(4), integer(4))
  # integer where R would hand over doubles and the reverse, and what .C never
  # converts into either.
  wrong <- list(as.double, as.character, as.logical, as.list, as.complex)
  for (pos in seq_along(good)) {
    for (convert in wrong) {
      if (is.double(good[[pos]]) && identical(convert, as.double)) next
      args <- good
      args[[pos]] <- convert(good[[pos]])
      call <- as.call(c(quote(.C), list("calibration"), args, list(PACKAGE = "TOLVAR")))
      expect_error(eval(call), sprintf("wrong type for argument %d", pos),
                   info = paste(pos, typeof(args[[pos]])))
    }
    args <- good
    args[[pos]] <- as.integer(good[[pos]])
    if (is.double(good[[pos]])) {
      call <- as.call(c(quote(.C), list("calibration"), args, list(PACKAGE = "TOLVAR")))
      expect_error(eval(call), sprintf("wrong type for argument %d", pos), info = pos)
    }
  }
  # The same call with the right types goes through: every entry has key 1, so
  # key 1 reports itself and the other keys the marker max_key + 5.
  expect_identical(do.call(.C, c(list("calibration"), good, list(PACKAGE = "TOLVAR")))[[7]],
                   replace(rep(3L + 5L, 4), 2, 1L))
})

test_that("no entry point is reachable through another calling interface", {
  m <- matrix(0, 300, 4)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  cases <- list(
    list(quote(.External("profile", m, PACKAGE = "TOLVAR")), "not available for .External"),
    list(quote(.External2("annotate", m, m, PACKAGE = "TOLVAR")), "not available for .External"),
    list(quote(.External.graphics("coupling", m, PACKAGE = "TOLVAR")),
         "not available for .External"),
    list(quote(.Fortran("calibration", 1L, PACKAGE = "TOLVAR")), "not available for .Fortran"),
    list(quote(.C("annotate", m, m, PACKAGE = "TOLVAR")), "not available for .C"),
    list(quote(.C("calculate", 1L, PACKAGE = "TOLVAR")), "not available for .C"),
    list(quote(.Call("calibration", 1L, 1L, 1L, 1L, 1L, 1L, 1L, PACKAGE = "TOLVAR")),
         "not available for .Call"),
    list(quote(getNativeSymbolInfo("calculate", "TOLVAR")), "no such symbol")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
