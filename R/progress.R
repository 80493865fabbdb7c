# Progress a person can follow. The library writes one progress line per window
# or region, which is what a log wants but not what a person at the console can
# read; in an interactive session the profile functions show a bar instead and
# silence the library's lines.

# A progress bar on the console's message stream (stderr), which a sink of the
# output stream leaves alone: `tick(n)` counts n more of `total` items done,
# `done()` draws the final state and ends the line. Redrawn at most every
# `interval` seconds, so that ticking it often costs next to nothing. Uses the
# progress package when it is installed, utils::txtProgressBar otherwise.
progress_bar <- function(total, label, interval = 0.2,
                         use_package = requireNamespace("progress", quietly = TRUE)) {
  total <- max(0, as.double(total))
  count <- 0
  drawn <- -1
  last <- -Inf
  finished <- FALSE
  if (use_package) {
    pb <- progress::progress_bar$new(
      format = paste0(label, " [:bar] :percent eta :eta"), total = max(total, 1),
      clear = FALSE, show_after = 0, force = TRUE)
    # The package ends a bar by itself when it reaches the total.
    draw <- function() if (!pb$finished) pb$update(if (total > 0) min(count, total) / total else 1)
    close_bar <- function() if (!pb$finished) pb$terminate()
  } else {
    cat(label, "\n", sep = "", file = stderr())
    pb <- utils::txtProgressBar(min = 0, max = max(total, 1), style = 3, file = stderr())
    drawn <- 0
    draw <- function() utils::setTxtProgressBar(pb, if (total > 0) min(count, total) else 1)
    close_bar <- function() close(pb)
  }
  redraw <- function() {
    if (count != drawn) {
      draw()
      drawn <<- count
    }
    last <<- proc.time()[["elapsed"]]
  }
  redraw()
  list(
    tick = function(n = 1) {
      if (finished) return(invisible())
      count <<- count + n
      if (proc.time()[["elapsed"]] - last >= interval) redraw()
      invisible()
    },
    done = function() {
      if (finished) return(invisible())
      finished <<- TRUE
      if (total == 0) drawn <<- -1
      redraw()
      close_bar()
      invisible()
    })
}

# Whether a call with `progress = TRUE` shows a bar: in an interactive session,
# unless the option TOLVAR.progress_bar is FALSE; TRUE shows it in any session.
bar_wanted <- function(progress) {
  if (!progress) return(FALSE)
  opt <- getOption("TOLVAR.progress_bar")
  if (is.logical(opt) && length(opt) == 1 && !is.na(opt)) return(opt)
  interactive()
}

# How a call with `progress = TRUE` shows it: a bar (see bar_wanted); the
# library's own line for every window or region when the option
# TOLVAR.progress_bar is FALSE; otherwise (a script, a batch job, knitr) a
# line now and then.
progress_mode <- function(progress) {
  if (!progress) return("none")
  if (bar_wanted(progress)) return("bar")
  opt <- getOption("TOLVAR.progress_bar")
  if (isFALSE(opt)) "library" else "lines"
}

# What moves on as a call's work is done, by `tick(n)` and `done()`: a bar, or
# progress lines; `shown` is FALSE for neither, when the library's own lines
# (or nothing) show progress instead.
bar_for <- function(progress, total, label,
                    unit = c(window_profile = "windows", roi_profile = "regions")[label]) {
  mode <- progress_mode(progress)
  if (is.na(unit)) unit <- NULL
  if (mode == "bar") return(c(list(shown = TRUE), progress_bar(total, label)))
  if (mode == "lines") return(c(list(shown = TRUE), progress_lines(total, label, unit)))
  list(shown = FALSE, tick = function(n = 1) invisible(), done = function() invisible())
}

# Progress as lines for a log: each a message (class "tolvar_progress") raised
# on R's stack, which the caller's handlers (suppressMessages(),
# withCallingHandlers(), a logger, knitr) catch like any other. At most one
# line every `interval` seconds (the option TOLVAR.progress_interval, 5 by
# default), with the share done and the time left at the pace so far; then
# one line with the time taken, when the call took an interval or more. A
# genome's windows would otherwise fill a log with a line each.
progress_lines <- function(total, label, unit = NULL,
                           interval = getOption("TOLVAR.progress_interval", 5)) {
  if (!is.numeric(interval) || length(interval) != 1 || is.na(interval) || interval < 0) {
    interval <- 5
  }
  total <- max(0, as.double(total))
  start <- proc.time()[["elapsed"]]
  last <- start
  count <- 0
  finished <- FALSE
  unit <- if (is.null(unit)) "" else paste0(" ", unit)
  say <- function(text) {
    message(structure(class = c("tolvar_progress", "message", "condition"),
                      list(message = paste0(label, ": ", text, "\n"), call = NULL)))
  }
  list(
    tick = function(n = 1) {
      if (finished) return(invisible())
      count <<- count + n
      now <- proc.time()[["elapsed"]]
      if (now - last >= interval && count < total) {
        last <<- now
        share <- count / total
        left <- (now - start) * (1 - share) / share
        say(sprintf("%.0f%% done (%.0f of %.0f%s), about %s left", floor(100 * share), count,
                    total, unit, duration_text(left)))
      }
      invisible()
    },
    done = function() {
      if (finished) return(invisible())
      finished <<- TRUE
      took <- proc.time()[["elapsed"]] - start
      if (took >= interval) {
        say(sprintf("done (%.0f%s) in %s", total, unit, duration_text(took)))
      }
      invisible()
    })
}

# Seconds as a person reads them: "40 s", "3 min 20 s", "2 h 5 min".
duration_text <- function(seconds) {
  seconds <- max(0, round(seconds))
  if (seconds < 60) return(sprintf("%.0f s", seconds))
  if (seconds < 3600) return(sprintf("%.0f min %.0f s", seconds %/% 60, seconds %% 60))
  sprintf("%.0f h %.0f min", seconds %/% 3600, (seconds %% 3600) %/% 60)
}

# The progress function of a native call that moves `bar` on to the count
# done, which the library reports as it goes.
bar_ticks <- function(bar) {
  seen <- 0
  function(done, total) {
    bar$tick(done - seen)
    seen <<- done
    invisible()
  }
}

# What stopped a native poll on R's thread, raised again once the library has
# finished and cleaned up: an interrupt as R's own interrupt, an error of the
# progress function as `fn`'s, any other error as itself.
raise_stopped <- function(res, fn) {
  cond <- res$condition
  if (inherits(cond, "interrupt")) raise_interrupt(cond)
  if (isTRUE(res$progress_failed)) {
    abort(fn, "the progress display failed: %s",
          if (inherits(cond, "condition")) conditionMessage(cond) else "it jumped out")
  }
  if (inherits(cond, "condition")) stop(cond)
  abort(fn, "interrupted")
}
