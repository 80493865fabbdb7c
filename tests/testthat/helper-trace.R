# Counts the calls of a package function in this process, keeping the value of
# `record` at each; the caller ends the trace with untrace_calls().
count_calls <- function(name, record = NULL) {
  seen <- new.env()
  seen$n <- 0
  seen$values <- list()
  note <- function(value) {
    seen$n <- seen$n + 1
    seen$values[[length(seen$values) + 1]] <- value
  }
  what <- if (is.null(record)) quote(NULL) else record
  suppressMessages(trace(name, bquote(.(note)(.(what))), print = FALSE,
                         where = asNamespace("TOLVAR")))
  seen
}
untrace_calls <- function(name) suppressMessages(untrace(name, where = asNamespace("TOLVAR")))
