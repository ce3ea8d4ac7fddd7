# Scopes in front ends against the terminal: the same work in Rscript (R's output on descriptor
# 1), inside sink() to a file, and in a program that embeds R as GUIs do (inst/tinytest/embed.c,
# where it can be built), each run in a fresh process, the front ends in turn.
#   make bench-frontends    (Rscript --vanilla bench/frontends.R ./lib)
# Times are elapsed time measured inside R around the call; peak memory is GNU time's "Maximum
# resident set size" of the whole process (/usr/bin/time -v), or, without GNU time, R's own count
# (gc()'s max used, Ncells and Vcells).
lib <- commandArgs(TRUE)[[1L]]
reps <- 3L # processes per measure and front end; the table shows the median
suppressMessages(library(client, lib.loc = lib))

# The test helpers start the children: the package and the front ends come from the library.
tests <- system.file("tinytest", package = "client", lib.loc = lib)
local({
  old <- setwd(tests)
  on.exit(setwd(old))
  source("helpers.R", local = globalenv())
  source("frontends.R", local = globalenv())
  fdhelper()
  exe <<- build_embed()
})
fronts <- c("terminal", "sink", if (!is.na(exe)) "gui")
`%||%` <- function(x, y) if (is.null(x)) y else x
gnu_time <- file.exists("/usr/bin/time") &&
  identical(suppressWarnings(system2("/usr/bin/time", c("-v", "true"), stdout = FALSE,
                                     stderr = FALSE)), 0L)

# Runs `code`, which ends in result(...), in a fresh process of front end `front`; returns what
# it passed to result() and the process's peak memory in MB.
run_in <- function(front, code) {
  files <- tempfile(c("script-", "result-", "time-", "console-", "out-"))
  on.exit(unlink(files))
  if (front == "sink") code <- bquote({ sink(.(files[4L])); tryCatch(.(code), finally = sink()) })
  writeLines(c(child_preamble(files[2L]), deparse(code, width.cutoff = 500L)), files[1L])
  cmd <- if (front == "gui") c(exe, "gui", files[1L], files[4L]) else
    c(file.path(R.home("bin"), "Rscript"), "--vanilla", files[1L])
  if (gnu_time) cmd <- c("/usr/bin/time", "-v", "-o", files[3L], cmd)
  status <- system2(cmd[1L], c(shQuote(cmd[-1L]), ">", shQuote(files[5L]), "2>&1"),
                    env = paste0("R_HOME=", shQuote(R.home())))
  if (status != 0L || !file.exists(files[2L])) {
    stop(front, " failed (status ", status, "):\n", paste(readLines(files[5L]), collapse = "\n"))
  }
  res <- readRDS(files[2L])
  mb <- if (gnu_time) {
    line <- grep("Maximum resident set size", readLines(files[3L]), value = TRUE)
    as.numeric(sub(".*: *", "", line)) / 1024
  } else res$gc_mb
  list(value = res$value, mb = mb)
}

# Each workload hands back list(value = ..., gc_mb = ...): gc()'s max used, for when GNU time
# is missing. Checks of the output run after the clock stops.
workload <- function(body) bquote({
  now <- function() as.numeric(Sys.time())
  invisible(gc(reset = TRUE))
  value <- .(body)
  result(list(value = value, gc_mb = sum(gc()[, 6L])))
})
small <- workload(quote({
  text <- "a short text\n"
  for (i in 1:20) capture_output(cat(text)) # warm-up: the functions' first calls
  ms <- vapply(1:250, function(i) {
    t0 <- now()
    capture_output(cat(text))
    (now() - t0) * 1000
  }, 0)
  stopifnot(identical(capture_output(cat(text))$stdout, text))
  lines <- function() for (i in 1:1e5) cat("a line of output", i, "\n")
  t0 <- now()
  out <- capture_output(lines())
  t_capture <- now() - t0
  stopifnot(sum(charToRaw(out$stdout) == as.raw(10L)) == 1e5)
  f <- tempfile()
  t0 <- now()
  with_stdout(f, lines())
  t_with <- now() - t0
  stopifnot(length(readLines(f)) == 1e5)
  unlink(f)
  list(ms = ms, capture = t_capture, with = t_with)
}))
child <- "head -c 200000000 /dev/zero"
big <- list(
  capture = workload(bquote({
    t0 <- now()
    out <- capture_output(system(.(child)), raw = TRUE)
    t <- now() - t0
    stopifnot(length(out$stdout) == 2e8, all(out$stdout[c(1, 1e8, 2e8)] == as.raw(0L)))
    t
  })),
  with = workload(bquote({
    f <- tempfile()
    t0 <- now()
    with_stdout(f, system(.(child)))
    t <- now() - t0
    stopifnot(file.size(f) == 2e8)
    unlink(f)
    t
  })),
  idle = workload(quote(0))
)

# ---- the runs, front ends in turn ----
cat(sprintf("front ends: %s; %d processes per measure and front end\n",
            paste(fronts, collapse = ", "), reps))
started <- Sys.time()
runs <- list()
for (rep in seq_len(reps)) {
  for (front in fronts) {
    runs[[length(runs) + 1L]] <- list(front = front, what = "small", got = run_in(front, small))
    for (what in names(big)) {
      got <- run_in(front, big[[what]])
      runs[[length(runs) + 1L]] <- list(front = front, what = what, got = got)
    }
  }
}

# ---- the table ----
pick <- function(front, what, f) {
  unlist(lapply(Filter(function(r) r$front == front && r$what == what, runs), function(r) f(r$got)))
}
measures <- list(
  list(sprintf("one capture_output() of a short text, median ms (%d calls)", 250L * reps), "small",
       function(g) g$value$ms, 1, 3, 5),
  list("100,000 cat() lines in one capture_output(), s", "small",
       function(g) g$value$capture, 1, 1.5, NA),
  list("100,000 cat() lines in one with_stdout(), s", "small",
       function(g) g$value$with, 1, 1.5, NA),
  list("200 MB from a child in capture_output(raw = TRUE), s", "capture",
       function(g) g$value, 1, 1.5, NA),
  list("200 MB from a child in capture_output(raw = TRUE), peak MB", "capture",
       function(g) g$mb, 1, 1.5, NA),
  list("200 MB from a child in with_stdout(), s", "with", function(g) g$value, 1, 1.5, NA),
  list("200 MB from a child in with_stdout(), peak MB", "with", function(g) g$mb, 1, 1.5, NA),
  list("R alone (no scope), peak MB", "idle", function(g) g$mb, 1, NA, NA)
)
others <- setdiff(fronts, "terminal")
header <- c("measure", "terminal", unlist(lapply(others, function(f) c(f, paste(f, "/ terminal")))),
            "target")
cat("\n|", paste(header, collapse = " | "), "|\n")
cat("|", paste(rep("---", length(header)), collapse = " | "), "|\n")
for (m in measures) {
  values <- vapply(fronts, function(f) median(pick(f, m[[2L]], m[[3L]])), 0)
  fmt <- function(x) trimws(formatC(x, digits = 3L, format = "fg", flag = "#", big.mark = ","))
  cells <- fmt(values[["terminal"]])
  for (f in others) {
    ratio <- values[[f]] / values[["terminal"]]
    met <- (is.na(m[[5L]]) || ratio <= m[[5L]]) && (is.na(m[[6L]]) || values[[f]] <= m[[6L]])
    verdict <- if (is.na(m[[5L]]) && is.na(m[[6L]])) "" else if (met) " (met)" else " (**missed**)"
    cells <- c(cells, fmt(values[[f]]), paste0(sprintf("%.2fx", ratio), verdict))
  }
  target <- paste(c(if (!is.na(m[[6L]])) sprintf("<= %g ms", m[[6L]]),
                    if (!is.na(m[[5L]])) sprintf("<= %gx", m[[5L]])), collapse = " and ")
  cat("|", paste(c(m[[1L]], cells, if (nzchar(target)) target else "-"), collapse = " | "), "|\n")
}
cat(sprintf("\npeak memory: %s; R %s; %s; %.0f s in all\n",
            if (gnu_time) "GNU time's maximum resident set size of the process" else
              "gc()'s max used (Ncells and Vcells): R's heap only",
            getRversion(), if ("gui" %in% fronts) "GUI: embed.c" else
              paste("GUI not built:", attr(exe, "skip") %||% attr(exe, "failure")),
            as.numeric(Sys.time() - started, units = "secs")))
