# Base64 throughput through each of the codec's loop paths (scalar, SSSE3, AVX2, AVX-512 VBMI on
# x86-64; NEON on ARM), next to a copy of the same bytes. The codec picks its path once per
# process, so each path is timed in an R of its own, started with CLIENT_BASE64_PATH; rounds of one
# such R per path, in rotating order, so that drift in the machine's speed falls on every path
# alike. Each R times the exported calls base64_encode(x, raw = TRUE) and base64_decode(text) and a
# copy, interleaved and from a collected heap as bench/base64.R does, on inputs made once here;
# ratios to the copy are to the copy timed in the same R.
#
# Usage: Rscript --vanilla bench/paths.R LIB HEAP    (bench/base64.R runs it after each heap's
#                                                    table, in that heap's environment)
#        Rscript --vanilla bench/paths.R LIB HEAP PATH INPUTS RESULT    (one timed R)
args <- commandArgs(TRUE)
lib <- args[[1L]]
heap <- args[[2L]]
sizes <- c("64 B" = 64, "4 KiB" = 4096, "1 MiB" = 2^20, "64 MiB" = 2^26)
calls <- pmax(1L, as.integer(2^21 %/% sizes)) # input per timed batch: 2 MiB, as in bench/base64.R
# Few batches per R and several Rs per path: an R's own speed differs from the next one's (where
# its code and data landed) by more than a small call's difference between paths.
reps <- c(3L, 3L, 3L, 2L) # per round
rounds <- 5L

# ---- one timed R: PATH forced through the environment ----
if (length(args) > 2L) {
  suppressMessages(library(client, lib.loc = lib))
  now <- function() as.numeric(bench::hires_time())
  copy <- function(x) {
    x[1L] <- x[1L]
    x
  }
  inputs <- readRDS(args[[4L]])
  for (s in seq_along(inputs)) {
    input <- inputs[[s]]
    ok <- identical(base64_decode(base64_encode(input$data[[1L]], raw = TRUE)), input$data[[1L]]) &&
      identical(base64_decode(input$text[[1L]]), input$decoded)
    if (!ok) stop("wrong result through path ", args[[3L]])
  }
  if (heap == "kept") {
    # Grow the heap once, so that later results find pages already mapped.
    invisible(raw(2^29))
    invisible(gc(verbose = FALSE))
  }
  fns <- list(
    encode = function(x) base64_encode(x, raw = TRUE),
    decode = function(x) base64_decode(x),
    copy = copy
  )
  pools <- c(encode = "data", decode = "text", copy = "data")
  time_batch <- function(f, pool) {
    gc(verbose = FALSE)
    t0 <- now()
    for (x in pool) f(x)
    (now() - t0) / length(pool)
  }
  times <- lapply(seq_along(sizes), function(s) {
    for (j in seq_along(fns)) fns[[j]](inputs[[s]][[pools[[j]]]][[1L]]) # warm up
    out <- matrix(NA_real_, reps[[s]], length(fns), dimnames = list(NULL, names(fns)))
    for (r in seq_len(reps[[s]])) {
      for (j in (seq_along(fns) + r - 2L) %% length(fns) + 1L) {
        out[r, j] <- time_batch(fns[[j]], inputs[[s]][[pools[[j]]]])
      }
    }
    out
  })
  saveRDS(times, args[[5L]])
  quit(save = "no")
}

# ---- the rounds, and their table ----
# The paths this CPU has, from its flags where the system lists them; elsewhere every path of the
# architecture is asked for, and one the CPU lacks is timed as the best it has.
paths <- switch(Sys.info()[["machine"]],
  x86_64 = , amd64 = c("scalar", "ssse3", "avx2", "avx512"),
  aarch64 = , arm64 = c("scalar", "neon"),
  "scalar"
)
if (file.exists("/proc/cpuinfo") && paths[[length(paths)]] == "avx512") {
  flags <- strsplit(grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[[1L]], "[ \t:]+")[[1L]]
  has <- c(scalar = TRUE, ssse3 = "ssse3" %in% flags, avx2 = "avx2" %in% flags,
           avx512 = all(c("avx512bw", "avx512vbmi") %in% flags))
  paths <- paths[has[paths]]
}
picked <- paths[[length(paths)]] # what the codec picks by itself: the last is the fastest

set.seed(2)
random_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
suppressMessages(library(client, lib.loc = lib))
inputs <- lapply(seq_along(sizes), function(s) {
  size <- sizes[[s]]
  decoded <- lapply(seq_len(calls[[s]]), function(i) random_bytes(size * 3 / 4 - 1))
  list(data = lapply(seq_len(calls[[s]]), function(i) random_bytes(size)),
       text = lapply(decoded, base64_encode, raw = TRUE), decoded = decoded[[1L]])
})
inputs_file <- tempfile(fileext = ".rds")
saveRDS(inputs, inputs_file, compress = FALSE)
rm(inputs)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1L]])
samples <- setNames(vector("list", length(paths)), paths)
t_start <- Sys.time()
for (round in seq_len(rounds)) {
  for (path in paths[(seq_along(paths) + round - 2L) %% length(paths) + 1L]) {
    result <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c("--vanilla", shQuote(script), shQuote(lib), heap, path, shQuote(inputs_file),
                        shQuote(result)),
                      env = sprintf("CLIENT_BASE64_PATH=%s", path))
    if (status != 0L) stop("the run through path ", path, " failed")
    times <- readRDS(result)
    unlink(result)
    samples[[path]] <- if (is.null(samples[[path]])) times else Map(rbind, samples[[path]], times)
  }
}
unlink(inputs_file)
elapsed <- as.numeric(Sys.time() - t_start, units = "secs")

# MB/s of input, median over every batch of every round; the ratio to the copy, median over every
# batch of the batch's time to the copy's in the same R and repetition.
rate <- function(path, s, fn) sizes[[s]] / stats::median(samples[[path]][[s]][, fn]) / 1e6
to_copy <- function(path, s, fn) {
  stats::median(samples[[path]][[s]][, "copy"] / samples[[path]][[s]][, fn])
}
fmt <- function(v) formatC(v, format = "f", digits = if (v < 100) 1 else 0, big.mark = ",")
# The picked path against scalar, as the ratio of their ratios to the copy, so that the Rs' own
# speeds drop out: no slower at 64 B and 4 KiB, 3x at 1 MiB.
targets <- c(1, 1, 3, NA)
rows <- character()
for (op in c("encode", "decode")) {
  for (s in seq_along(sizes)) {
    cells <- vapply(paths, function(p) sprintf("%s (%.2f)", fmt(rate(p, s, op)), to_copy(p, s, op)), "")
    copy_rate <- stats::median(vapply(paths, function(p) rate(p, s, "copy"), 0))
    gain <- to_copy(picked, s, op) / to_copy("scalar", s, op)
    verdict <- if (is.na(targets[[s]])) "" else {
      sprintf(" (%s %sx)", if (gain >= targets[[s]]) ">=" else "**< target**", targets[[s]])
    }
    rows <- c(rows, sprintf("| %s | %s | %s | %s | %.2f%s |", op, names(sizes)[s],
                            paste(cells, collapse = " | "), fmt(copy_rate), gain, verdict))
  }
}
cat(sprintf(paste0("\n#### Loop paths, %s heap\n\nMB/s of input of `base64_encode(x, raw = TRUE)` and ",
                   "`base64_decode(text)` with CLIENT_BASE64_PATH forcing each path (median of %s ",
                   "runs in %d rounds of one R per path); in parentheses the ratio to a copy timed ",
                   "in the same R. The last column divides the ratios to the copy.\n\n"),
            heap, paste(unique(reps * rounds), collapse = " or "), rounds))
cat("| op | size | ", paste(paths, collapse = " | "), " | copy | ", picked, " / scalar |\n", sep = "")
cat("|", paste(rep("---|", length(paths) + 4L), collapse = ""), "\n", sep = "")
cat(rows, sep = "\n")
cat(sprintf("\n%d runs of R, timed in %.0f s\n", rounds * length(paths), elapsed))
