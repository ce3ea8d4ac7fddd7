# Runs the tinytest suite of the package installed in the library given as the first argument,
# or only the test files named after it, and closes with "N passed, N failed"; exits non-zero on
# any failure. An R error inside a test file counts as one failure of that file, and the run goes
# on with the next file.
args <- commandArgs(TRUE)
lib <- args[[1L]]
.libPaths(c(lib, .libPaths()))
suppressMessages(library(client, lib.loc = lib))
dir <- system.file("tinytest", package = "client", lib.loc = lib)
files <- if (length(args) > 1L) file.path(dir, args[-1L]) else
  sort(dir(dir, pattern = "^test.*\\.[rR]$", full.names = TRUE))
# Colour codes only on a terminal, never in a log.
color <- isatty(stdout())
results <- list()
errors <- character(0L)
for (file in files) {
  got <- tryCatch(tinytest::run_test_file(file, verbose = 1, color = color),
                  error = function(e) e)
  if (inherits(got, "error")) {
    errors <- c(errors, sprintf("----- ERROR in %s: %s", basename(file), conditionMessage(got)))
    cat(sprintf("\n%s stopped with an error: %s\n", basename(file), conditionMessage(got)))
  } else {
    results <- c(results, got)
  }
}
failed <- vapply(results, isFALSE, logical(1))
# Formatting a failure can itself fail (an `info` of length zero); the count must still print.
describe <- function(r) tryCatch(format(r, type = "long"), error = function(e) {
  paste(c("----- FAILED:", deparse(attr(r, "call"))), collapse = " ")
})
if (any(failed)) writeLines(vapply(results[failed], describe, ""))
if (length(errors)) writeLines(errors)
n_failed <- sum(failed) + length(errors)
cat(sprintf("\n%d passed, %d failed\n", sum(!failed), n_failed))
quit(status = if (n_failed > 0L) 1L else 0L)
