# ---- front ends that run R code: the programs, documents and notebooks ----
# Sourced after helpers.R by test_frontends.R and bench/frontends.R. What a front end showed comes
# back as frames: a channel ("out" for R's output, "err" for messages and errors, and a few of
# the front end's own) and the text, in the order the front end received them.

# ---- frames ----

# Reads a file of frames: each a line "CHANNEL LENGTH", then LENGTH bytes.
read_frames <- function(path) {
  bytes <- if (file.exists(path)) readBin(path, "raw", file.size(path)) else raw(0L)
  channel <- character(0L)
  text <- character(0L)
  at <- 1L
  while (at <= length(bytes)) {
    end <- at - 1L + match(as.raw(10L), bytes[at:length(bytes)])
    if (is.na(end)) stop("a frame header without its line end in ", path)
    header <- strsplit(rawToChar(bytes[at:(end - 1L)]), " ", fixed = TRUE)[[1L]]
    n <- as.integer(header[2L])
    if (length(header) != 2L || is.na(n) || end + n > length(bytes)) {
      stop("a broken frame in ", path, ": ", paste(header, collapse = " "))
    }
    channel <- c(channel, header[1L])
    text <- c(text, if (n > 0L) rawToChar(bytes[end + seq_len(n)]) else "")
    at <- end + n + 1L
  }
  data.frame(channel = channel, text = text, stringsAsFactors = FALSE)
}

# The lines a front end shows, each with its channel. With `join`, text that follows on the same
# channel continues the line (a console, a notebook's stream); without, each frame ends its lines
# (a document's output blocks).
frame_lines <- function(frames, join = TRUE) {
  if (join && nrow(frames) > 1L) {
    run <- cumsum(c(TRUE, frames$channel[-1L] != frames$channel[-nrow(frames)]))
    frames <- data.frame(channel = frames$channel[!duplicated(run)],
                         text = vapply(split(frames$text, run), paste, "", collapse = ""),
                         stringsAsFactors = FALSE)
  }
  pieces <- lapply(seq_len(nrow(frames)), function(i) {
    lines <- strsplit(frames$text[i], "\n", fixed = TRUE)[[1L]]
    data.frame(channel = rep(frames$channel[i], length(lines)), line = lines,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, c(list(data.frame(channel = character(0L), line = character(0L))), pieces))
}

# ---- R embedded in a program: a GUI, and a script runner in a terminal (embed.c) ----

# Built against libR with R's compiler and flags, a user Makevars included (sanitizer runs set
# one). Where R is no shared library or has no headers, or there is no compiler, there is nothing
# to build against: the front end is skipped. Returns the program, or NA with the reason for a
# skip or the compiler's output for a failure.
build_embed <- function(dir = tempdir()) {
  exe <- file.path(dir, "embed")
  if (file.exists(exe)) return(exe)
  src <- file.path(dir, "embed.c")
  file.copy("embed.c", src, overwrite = TRUE)
  config <- function(what) {
    out <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "config", what),
                                    stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(out, "status"))) NA_character_ else paste(out, collapse = " ")
  }
  cc <- config("CC")
  ld <- config("--ldflags")
  skip <- function(why) structure(NA, skip = why)
  if (is.na(ld)) return(skip("R is not built as a shared library"))
  if (!file.exists(file.path(R.home("include"), "Rembedded.h"))) {
    return(skip("R's headers are missing"))
  }
  if (is.na(cc) || !nzchar(Sys.which(strsplit(cc, " ", fixed = TRUE)[[1L]][1L]))) {
    return(skip("R's C compiler is missing"))
  }
  out <- suppressWarnings(system(paste(cc, config("CFLAGS"), config("--cppflags"), shQuote(src),
                                       "-o", shQuote(exe), config("LDFLAGS"), ld,
                                       paste0("-Wl,-rpath,", R.home("lib")),
                                       "2>&1"), intern = TRUE))
  if (!file.exists(exe)) return(structure(NA, failure = paste(out, collapse = "\n")))
  exe
}

# As run_child(), in the program: `mode` "gui" also returns the console's frames, "terminal"
# what R wrote to descriptors 1 and 2 (in one file with `merge`).
run_embedded <- function(exe, code, mode = c("gui", "terminal"), merge = FALSE, timeout = 60) {
  mode <- match.arg(mode)
  files <- tempfile(c("script-", "result-", "console-"))
  on.exit(unlink(files))
  writeLines(c(child_preamble(files[2]), deparse(code, width.cutoff = 500L)), files[1])
  args <- c(mode, shQuote(files[1]), if (mode == "gui") shQuote(files[3]))
  r <- run_program(exe, args, merge = merge, env = paste0("R_HOME=", shQuote(R.home())),
                   timeout = timeout)
  r$frames <- read_frames(files[3])
  r$result <- if (file.exists(files[2])) readRDS(files[2])
  r
}

# ---- Jupyter: notebooks run by the IRkernel kernel through nbclient ----

# A python3 that has nbclient, and a kernel description (kernel.json) that starts this R's
# IRkernel, registered in a directory of this session's own (never system-wide): the kernel must
# be the R under test whatever `R` the PATH or a registered kernel would start. Returns the settings for
# run_notebook(), or NA with the reason for a skip.
setup_jupyter <- function(dir = file.path(tempdir(), "jupyter")) {
  skip <- function(why) structure(NA, skip = why)
  # The kernel sees the libraries this R sees (R CMD check keeps unnamed packages from both).
  if (!nzchar(system.file(package = "IRkernel"))) {
    return(skip(paste("IRkernel is not available (not installed, or R CMD check keeps it from",
                      "the tests)")))
  }
  candidates <- unique(c(Sys.which("python3"), "/usr/bin/python3"))
  has_nbclient <- function(py) {
    nzchar(py) && file.exists(py) &&
      identical(suppressWarnings(system2(py, c("-c", shQuote("import nbclient, nbformat")),
                                         stdout = FALSE, stderr = FALSE)), 0L)
  }
  python <- Filter(has_nbclient, candidates)
  if (!length(python)) return(skip("no python3 with nbclient and nbformat"))
  kernel_dir <- file.path(dir, "kernels", "client-ir")
  dir.create(kernel_dir, recursive = TRUE, showWarnings = FALSE)
  json <- function(x) paste0('"', gsub('(["\\\\])', "\\\\\\1", x), '"', collapse = ", ")
  argv <- c(file.path(R.home("bin"), "R"), "--vanilla", "--no-echo", "-e", "IRkernel::main()",
            "--args", "{connection_file}")
  writeLines(sprintf('{"argv": [%s], "display_name": "R (client tests)", "language": "R"}',
                     json(argv)), file.path(kernel_dir, "kernel.json"))
  # Connection files, data, configuration and temporary files in the same directory: nothing in
  # the user's home, nothing left in the system's temporary directory.
  dir.create(file.path(dir, "tmp"), showWarnings = FALSE)
  env <- paste0(c("JUPYTER_PATH", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR", "JUPYTER_CONFIG_DIR",
                  "TMPDIR"),
                "=", shQuote(c(dir, file.path(dir, c("data", "runtime", "config", "tmp")))))
  list(python = python[[1L]], kernel = "client-ir", env = env)
}

# Runs `cells` (code texts) in one notebook; returns the exit status of the runner, the frames
# of what the cells showed, and what went to the kernel's own descriptors 1 and 2 (the runner's,
# which the kernel inherits), which the notebook never shows.
run_notebook <- function(jupyter, cells, timeout = 120) {
  n <- length(cells)
  files <- tempfile(c(rep("cell-", n), "frames-"), fileext = c(rep(".R", n), ""))
  on.exit(unlink(files))
  for (i in seq_len(n)) writeLines(cells[[i]], files[i])
  out <- files[n + 1L]
  r <- run_program(jupyter$python, shQuote(c(normalizePath("notebook.py"), jupyter$kernel, out,
                                             files[seq_len(n)])),
                   env = jupyter$env, timeout = timeout)
  r$frames <- read_frames(out)
  r
}
