# ---- shared by the test files ----
# Anything that touches descriptors 0-2 or the descriptor table runs in a child R started with
# Rscript, so that a failure there cannot swallow this process's output. The child gets the
# package, the native test helper, and `h$name(...)` to call it; it hands results back with
# `result(x)`, which the parent reads as `$result`.

client_lib <- dirname(find.package("client"))
client_so <- normalizePath(system.file("libs", "client.so", package = "client"))

fdhelper <- function() {
  so <- file.path(tempdir(), "fdhelper.so")
  if (!file.exists(so)) {
    src <- file.path(tempdir(), "fdhelper.c")
    file.copy("fdhelper.c", src, overwrite = TRUE)
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("cannot build the test helper:\n", paste(out, collapse = "\n"))
  }
  so
}

child_preamble <- function(result_file) {
  c(
    sprintf("suppressMessages(library(client, lib.loc = %s))", deparse(client_lib)),
    sprintf("client_so <- %s", deparse(client_so)),
    sprintf("fdhelper_so <- %s", deparse(fdhelper())),
    "invisible(dyn.load(fdhelper_so))",
    "h <- local({",
    "  syms <- c('th_pipe', 'th_close', 'th_dup2', 'th_open_read', 'th_open_write', 'th_read',",
    "            'th_fill', 'th_set_nonblock', 'th_set_blocking', 'th_set_nofile', 'th_fd_flags',",
    "            'th_set_fd_flags', 'th_fl_flags', 'th_alarm', 'th_open_fds', 'th_fd_id', 'th_path_id',",
    "            'th_printf', 'th_write_fd', 'th_throw_error', 'th_throw_system_error')",
    "  fns <- lapply(syms, function(s) function(...) .Call(s, ...))",
    "  setNames(fns, sub('^th_', '', syms))",
    "})",
    "# Descriptors are listed with fcntl and told apart by fstat's device and inode, never through",
    "# /proc, which macOS and the BSDs lack and a test run may hide.",
    "open_fds <- function() h$open_fds()",
    "fd_target <- function(fd) h$fd_id(fd)",
    "path_id <- function(path) h$path_id(path)",
    "cloexec <- function(fd) bitwAnd(h$fd_flags(fd), 1L) == 1L",
    sprintf("result <- function(x) saveRDS(x, %s)", deparse(result_file))
  )
}

# A program's exit status, and what it wrote to descriptors 1 and 2: apart, or, with `merge`, in
# one file in the order it was written (`stdout`; `stderr` is then empty).
run_program <- function(exe, args, merge = FALSE, env = character(0L), timeout = 60) {
  files <- tempfile(c("out-", "err-"))
  on.exit(unlink(files))
  redirect <- if (merge) c(">", shQuote(files[1]), "2>&1") else
    c(">", shQuote(files[1]), "2>", shQuote(files[2]))
  status <- suppressWarnings(system2(exe, c(args, redirect), env = env, timeout = timeout))
  lines <- function(f) if (file.exists(f)) readLines(f, warn = FALSE) else character(0L)
  list(status = status, stdout = lines(files[1]), stderr = lines(files[2]))
}

# Runs `code` (an expression, unevaluated) in a child R; returns its exit status, what it wrote
# to descriptors 1 and 2 (see run_program()), and what it passed to result(). The code goes into
# the script as one top-level expression, read whole before it runs, so it may even close the
# script's descriptor. `env` holds "NAME=value" settings for the child's environment.
run_child <- function(code, timeout = 60, merge = FALSE, env = character(0L)) {
  code <- substitute(code)
  script <- tempfile(fileext = ".R")
  res <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, res)))
  writeLines(c(child_preamble(res), deparse(code, width.cutoff = 500L)), script)
  r <- run_program(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), merge,
                   env = env, timeout = timeout)
  r$result <- if (file.exists(res)) readRDS(res)
  r
}

# Descriptors this process has open, listed by the native test helper.
parent_fds <- function() {
  dyn.load(fdhelper())
  .Call("th_open_fds")
}

# Call at the top of a test file; call what it returns at the end to fail on any descriptor the
# file's tests opened in this process and did not close (or closed and did not own).
leak_guard <- function() {
  before <- parent_fds()
  function() expect_equal(parent_fds(), before, info = "descriptors open in the test process")
}

# ---- Base64 reference ----
# A plain encoder in R, independent of the package, to check it against.
ref_alphabet <- strsplit("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "")[[1L]]

ref_encode <- function(x) {
  n <- length(x)
  if (n == 0L) return("")
  pad <- (3L - n %% 3L) %% 3L
  m <- matrix(c(as.integer(x), integer(pad)), nrow = 3L)
  v <- m[1L, ] * 65536L + m[2L, ] * 256L + m[3L, ]
  idx <- rbind(v %/% 262144L, v %/% 4096L %% 64L, v %/% 64L %% 64L, v %% 64L)
  chars <- ref_alphabet[as.vector(idx) + 1L]
  if (pad > 0L) chars[length(chars) - seq_len(pad) + 1L] <- "="
  paste(chars, collapse = "")
}
