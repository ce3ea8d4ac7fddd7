# ---- front ends: output in the order it was written, wherever R runs ----
# Every case runs in every front end: Rscript as a terminal, inside sink(), with both sinks on
# one log file, inside capture.output(), inside tinytest's expect_stdout(), in a program that
# embeds R as GUIs do, in a program that embeds R and leaves it its terminal (as script runners
# do), in a knitr chunk, in R Markdown rendered to html and to markdown, and in a Jupyter
# notebook run by the IRkernel kernel. In each, what a scope collects keeps the byte order in
# which R, compiled code and child programs wrote it; what forward_output() shows keeps their
# order; nothing captured reaches the front end; and each case leaves the process as it was.
source("helpers.R", local = TRUE)
source("frontends.R", local = TRUE)
check_leaks <- leak_guard()
skipped <- character(0L)

# ---- the front ends, and what each does with R's output ----
# fd_console: R's console is descriptors 1 and 2, so what forward_output() shows is the bytes as
#   written (a child's line may land inside an R line that was not finished).
# takes_conditions: the front end takes messages and warnings with calling handlers (knitr,
#   R Markdown, Jupyter), so R prints no warning and a message inside with_stderr() is shown
#   instead of written.
# stdio: R flushes C stdio when it flushes its own output (not in a GUI, which has no C streams).
# sigint: R handles SIGINT (not in a GUI, which installs no signal handlers).
fronts <- lapply(list(
  terminal = list(fd_console = TRUE), sink = list(), log = list(), capture.output = list(),
  expect_stdout = list(), gui = list(stdio = FALSE, sigint = FALSE),
  wrapper = list(fd_console = TRUE), knitr = list(takes_conditions = TRUE),
  rmd_html = list(takes_conditions = TRUE), rmd_md = list(takes_conditions = TRUE),
  jupyter = list(takes_conditions = TRUE)
), function(f) modifyList(list(fd_console = FALSE, takes_conditions = FALSE, stdio = TRUE,
                               sigint = TRUE), f))
case_names <- c("capture", "to_file", "forward", "error", "interrupt")

# ---- what the cases write, and what each front end must then hold and show ----
# Evaluated here for the expectations and inlined into every child, which performs the steps.
# A step is a writer and its text; every line starts with the front end's tag, so that front ends
# sharing a process tell their output apart.
script_code <- quote({
  stream_of <- c(cat = "out", print = "out", writeLines = "out", fd1 = "out", sh1 = "out",
                 stdio = "out", msg = "err", err = "err", fd2 = "err", sh2 = "err", warn = "err")
  # The bytes a step writes.
  shown_as <- function(writer, x) {
    switch(writer, print = paste0("[1] ", x, "\n"), writeLines = , msg = paste0(x, "\n"),
           warn = paste0("Warning: ", x, "\n"), x)
  }
  steps <- function(...) matrix(c(...), ncol = 2L, byrow = TRUE)
  on_stream <- function(s, stream) s[stream_of[s[, 1L]] %in% stream, , drop = FALSE]
  text_of <- function(s, stream = c("out", "err")) {
    s <- on_stream(s, stream)
    paste(mapply(shown_as, s[, 1L], s[, 2L]), collapse = "")
  }
  # Every writer on both streams in turn; then on each stream one line made of the partial
  # writes of three writers; then more whole lines. Warnings only where R prints them.
  script <- function(t, f) {
    s <- steps("cat", paste(t, "r1\n"), "msg", paste(t, "m1"), "fd1", paste(t, "d1\n"),
               "err", paste(t, "e1\n"), "sh1", paste(t, "s1\n"), "fd2", paste(t, "d2\n"),
               "print", paste(t, "p1"), "sh2", paste(t, "s2\n"), "writeLines", paste(t, "w1"),
               "warn", paste("w1", t),
               "cat", paste(t, "a"), "sh1", "b", "fd1", "c", "cat", "d\n",
               "err", paste(t, "x"), "fd2", "y", "sh2", "z", "err", "!\n",
               "fd1", paste(t, "d3\n"), "msg", paste(t, "m2"),
               "print", paste(t, "p2 a longer line"),
               "sh1", paste(t, "s3\n"), "cat", paste(t, "r2\n"))
    if (f$takes_conditions) s <- s[s[, 1L] != "warn", , drop = FALSE]
    s
  }
  # What a failing or interrupted scope has written by then.
  failing <- function(t) {
    steps("cat", paste(t, "p1\n"), "msg", paste(t, "pm"), "fd1", paste(t, "pd\n"),
          "sh1", paste(t, "ps\n"), "sh2", paste(t, "pse\n"), "err", paste(t, "pe\n"))
  }
  # C stdio among other writers: its place depends on its buffer, so only its lines' own order
  # and the others' order are fixed.
  stdio_script <- function(t) {
    steps("cat", paste(t, "q1\n"), "stdio", paste(t, "c1\n"), "fd1", paste(t, "q2\n"),
          "stdio", paste(t, "c2\n"), "sh1", paste(t, "q3\n"), "stdio", paste(t, "c3\n"))
  }
  interleave <- function(...) do.call(steps, as.list(rbind(...)))
  # forward_output(), one call each: R's lines around a child's; a child's line while R's line
  # is unfinished; descriptor 2 around R's lines and messages; descriptor 1 around a message; a
  # compiled loop reporting progress by message and by R output; output before an error.
  forwards <- function(t) list(
    abc = steps("cat", paste(t, "A\n"), "sh1", paste(t, "B\n"), "cat", paste(t, "C\n")),
    partial = steps("cat", paste(t, "a"), "sh1", paste(t, "X\n"), "cat", "b\n"),
    fd2 = steps("fd2", paste(t, "E1\n"), "cat", paste(t, "D\n"), "fd2", paste(t, "E2\n"),
                "msg", paste(t, "M"), "fd2", paste(t, "E3\n")),
    fd1 = steps("fd1", paste(t, "F1\n"), "msg", paste(t, "N"), "fd1", paste(t, "F2\n")),
    loop = interleave("fd1", sprintf("%s loop %d\n", t, 1:3),
                      "msg", sprintf("%s progress %d", t, 1:3)),
    loop_r = interleave("fd1", sprintf("%s cloop %d\n", t, 1:3),
                        "cat", sprintf("%s rprogress %d\n", t, 1:3)),
    error = steps("cat", paste(t, "G1\n"), "fd1", paste(t, "G2\n"), "fd2", paste(t, "G3\n"))
  )
  # What the front end shows of a case, between its markers: the ways it may show it, each a
  # matrix of channel ("out" for R's output, "err" for messages) and line.
  shows <- function(t, name, f) {
    o <- function(...) cbind("out", paste(t, c(...)))
    e <- function(...) cbind("err", paste(t, c(...)))
    none <- matrix(character(0L), 0L, 2L)
    if (name == "to_file") return(list(if (f$takes_conditions) e("m1", "m2", "m1", "m2") else none))
    if (name != "forward") return(list(none))
    # Descriptor output no later than the next R line or message, and at the end; an R line
    # that was not finished is not cut.
    loops <- function(a, ca, b, cb) {
      pair <- function(i) rbind(cbind(ca, paste(t, a, i)), cbind(cb, paste(t, b, i)))
      do.call(rbind, lapply(1:3, pair))
    }
    around <- function(partial) {
      rbind(o("A", "B", "C"), partial, e("E1"), o("D"), e("E2", "M", "E3"), o("F1"), e("N"),
            o("F2"), loops("loop", "out", "progress", "err"),
            loops("cloop", "out", "rprogress", "out"), o("G1", "G2"), e("G3"), o("fh"))
    }
    c(list(around(o("X", "ab"))),
      # Where R writes to the descriptor itself, the bytes as written are what it shows.
      if (f$fd_console) list(around(rbind(c("out", paste0(t, " a", t, " X")), c("out", "b")))))
  }
})

# Run in each child: the cases, and run_row(), which runs them all in one front end.
cases_code <- quote({
  options(warn = 1)
  say <- function(t, x) cat(t, " ", x, "\n", sep = "")
  shout <- function(t, x) message(t, " ", x)
  writers <- list(
    cat = function(x) cat(x),
    print = function(x) print(noquote(x)),
    writeLines = function(x) writeLines(x),
    fd1 = function(x) h$write_fd(1L, x),
    sh1 = function(x) system(paste("printf %s", shQuote(x))),
    stdio = function(x) h$printf(x),
    msg = function(x) message(x),
    err = function(x) cat(x, file = stderr()),
    fd2 = function(x) h$write_fd(2L, x),
    sh2 = function(x) system(paste("printf %s", shQuote(x), ">&2")),
    warn = function(x) warning(x, call. = FALSE)
  )
  perform <- function(s) {
    for (i in seq_len(nrow(s))) writers[[s[i, 1L]]](s[i, 2L])
    invisible(NULL)
  }
  read_text <- function(path) {
    if (!file.exists(path)) return(NA_character_)
    rawToChar(readBin(path, "raw", file.size(path)))
  }
  scratch <- tempfile("scratch-")
  dir.create(scratch)
  front <- NULL # the settings of the front end running, set by run_row()
  cases <- list(
    capture = function(t) {
      s <- script(t, front)
      list(split = capture_output({ perform(s); 42 }),
           merged = capture_output(perform(s), merge = TRUE),
           raw = capture_output(perform(s), raw = TRUE),
           stdio = if (front$stdio) capture_output(perform(stdio_script(t)))$stdout)
    },
    to_file = function(t) {
      s <- script(t, front)
      kinds <- c("with_stdout", "with_stderr", "local_stdout", "local_stderr")
      paths <- file.path(scratch, paste0(t, "-", kinds))
      with_stdout(paths[1L], perform(on_stream(s, "out")))
      with_stderr(paths[2L], perform(on_stream(s, "err")))
      both <- function() {
        local_stdout(paths[3L])
        local_stderr(paths[4L])
        perform(s)
      }
      both()
      texts <- setNames(vapply(paths, read_text, ""), kinds)
      unlink(paths)
      texts
    },
    forward = function(t) {
      fw <- forwards(t)
      v <- withVisible(forward_output({ perform(fw$abc); "val" }))
      for (n in c("partial", "fd2", "fd1", "loop", "loop_r")) forward_output(perform(fw[[n]]))
      w <- withVisible(forward_output(invisible(7)))
      # Shown before the error goes on: a calling handler outside sees it after the output.
      failing_code <- function() forward_output({ perform(fw$error); stop("forward failed") })
      e <- tryCatch(withCallingHandlers(failing_code(), error = function(e) say(t, "fh")),
                    error = conditionMessage)
      list(value = v, invisible = w, error = e)
    },
    error = function(t) {
      f <- function() capture_output({ perform(failing(t)); stop("the real reason") })
      e <- tryCatch(f(), error = identity)
      list(class = class(e), message = conditionMessage(e), stdout = e$stdout, stderr = e$stderr)
    },
    interrupt = function(t) {
      if (!front$sigint) return(NULL)
      # SIGINT to this process: R takes it at its next check, in Sys.sleep().
      interrupt_now <- function() {
        tools::pskill(Sys.getpid(), tools::SIGINT)
        Sys.sleep(0)
        stop("no interrupt came")
      }
      path <- file.path(scratch, paste0(t, "-interrupted"))
      cap <- tryCatch(capture_output({ perform(failing(t)); interrupt_now() }),
                      interrupt = function(e) list(class = class(e), stdout = e$stdout,
                                                   stderr = e$stderr))
      into_file <- function() {
        with_stdout(path, { perform(on_stream(failing(t), "out")); interrupt_now() })
      }
      with <- tryCatch(into_file(), interrupt = function(e) "interrupted")
      text <- read_text(path)
      unlink(path)
      list(capture = cap, with = with, file = text)
    }
  )
  # Child programs of this process, and programs that name its temporary directory: a scope
  # must leave none running. ps, as POSIX has it (no /proc); NA where it lists nothing. Without
  # the sanitizer runtime that sanitizer runs preload, in which ps hangs.
  children <- function() {
    cmd <- c("-A", "-o", "pid=", "-o", "ppid=", "-o", "args=")
    out <- tryCatch(suppressWarnings(system2("ps", cmd, stdout = TRUE, stderr = FALSE,
                                             env = "LD_PRELOAD=")),
                    error = function(e) NULL)
    if (!length(out) || !is.null(attr(out, "status"))) return(NA)
    f <- regmatches(out, regexec("^ *([0-9]+) +([0-9]+) ?(.*)$", out))
    f <- do.call(rbind, f[lengths(f) == 4L])
    mine <- (f[, 3L] == as.character(Sys.getpid()) | grepl(tempdir(), f[, 4L], fixed = TRUE)) &
      !grepl(paste(cmd, collapse = " "), f[, 4L], fixed = TRUE)
    sort(paste(f[mine, 2L], f[mine, 4L]))
  }
  state <- function() {
    list(descriptors = open_fds(), stdout = fd_target(1L), stderr = fd_target(2L),
         sinks = sink.number(), message_sink = sink.number(type = "message"),
         temp_files = list.files(tempdir(), all.files = TRUE, no.. = TRUE),
         children = children())
  }
  regex_quote <- function(x) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", x)
  # Runs every case in one front end: `within(run, pattern)` runs a case there and returns
  # list(value = ...) and what the front end holds; `pattern` matches what it must show on stdout
  # (for expect_stdout()). Around each case "TAG before CASE" and "TAG after CASE" go to stdout
  # and as a message, to cut what the front end showed into cases. Records each case's result or
  # error, and what it left changed.
  run_row <- function(t, within) {
    front <<- front_settings[[t]]
    res <- list()
    for (name in names(cases)) {
      run <- function() {
        say(t, paste("before", name)); shout(t, paste("before", name))
        value <- cases[[name]](t)
        say(t, paste("after", name)); shout(t, paste("after", name))
        value
      }
      out <- shows(t, name, front)[[1L]]
      out <- c(paste(t, "before", name), out[out[, 1L] == "out", 2L], paste(t, "after", name))
      pattern <- paste0("^", paste(regex_quote(out), collapse = "\n"), "$")
      was <- state()
      got <- tryCatch(within(run, pattern), error = function(e) list(error = conditionMessage(e)))
      now <- state()
      got$left <- names(was)[!mapply(identical, was, now)]
      got$ps <- !identical(now$children, NA)
      res[[name]] <- got
    }
    res
  }
  plain <- function(run, pattern) list(value = run())
})

common <- bquote({
  front_settings <- .(fronts)
  .(script_code)
  .(cases_code)
})
eval(script_code)

# ---- checks ----
# Lines that belong to front end `t`: its own, and its printed ones.
tagged <- function(lines, t) {
  lines[startsWith(lines, paste0(t, " ")) | startsWith(lines, paste0("[1] ", t, " "))]
}
# The indices of the lines between a case's markers, the markers left out; NULL when the markers
# are not there in order. Markers come on both channels.
segment <- function(lines, t, name) {
  markers <- paste(t, c("before", "after"), name)
  a <- match(markers[1L], lines)
  b <- max(c(0L, which(lines == markers[2L])))
  if (is.na(a) || b < a) return(NULL)
  i <- seq(a, b)
  i[!lines[i] %in% markers]
}
shown <- function(x) paste(deparse(x, width.cutoff = 500L), collapse = "")
# What a front end showed of a case against the ways it may show it. `obs` holds what the front
# end lets us see: `seq`, its lines with their channels in order; `merged`, its lines in order
# without channels; `out` and `err`, each channel's lines alone.
check_shown <- function(obs, t, name, ways, info) {
  check <- function(got, wants, what) {
    ok <- !is.null(got) && any(vapply(wants, identical, NA, got))
    expect_true(ok, info = sprintf("%s, %s shown: %s; want %s", info, what, shown(got),
                                   shown(wants[[1L]])))
  }
  if (!is.null(obs$seq)) {
    i <- segment(obs$seq$line, t, name)
    got <- if (!is.null(i)) paste(obs$seq$channel[i], obs$seq$line[i])
    check(got, lapply(ways, function(w) paste(w[, 1L], w[, 2L])), "in order")
  }
  if (!is.null(obs$merged)) {
    i <- segment(obs$merged, t, name)
    check(if (!is.null(i)) obs$merged[i], lapply(ways, function(w) w[, 2L]), "in order")
  }
  for (ch in intersect(c("out", "err"), names(obs))) {
    i <- segment(obs[[ch]], t, name)
    check(if (!is.null(i)) obs[[ch]][i], lapply(ways, function(w) w[w[, 1L] == ch, 2L]), ch)
  }
}
expect_text <- function(got, want, info) {
  expect_identical(got, want, info = sprintf("%s: %s", info, shown(got)))
}
# TRUE when `text` holds exactly the lines of `groups`, nothing lost or repeated, each group's
# lines in their own order.
complete <- function(text, groups) {
  want <- unlist(groups)
  if (!is.character(text) || length(text) != 1L || !endsWith(text, "\n")) return(FALSE)
  got <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  identical(sort(got), sort(want)) &&
    all(vapply(groups, function(g) identical(got[got %in% g], g), NA))
}
# An error reported where the caller sees it: a line starting "Error" with the message on it or
# on the next line.
reports <- function(lines, msg) {
  at <- grep("^Error", lines)
  length(at) > 0L && any(grepl(msg, lines[sort(unique(c(at, at + 1L)))], fixed = TRUE))
}

check_value <- function(t, name, v, f, info) {
  if (name == "capture") {
    s <- script(t, f)
    expect_identical(v$split$value, 42, info = info)
    expect_text(v$split$stdout, text_of(s, "out"), paste(info, "stdout"))
    expect_text(v$split$stderr, text_of(s, "err"), paste(info, "stderr"))
    expect_text(v$merged$stdout, text_of(s), paste(info, "merged"))
    expect_identical(v$merged$stderr, "", info = paste(info, "merged stderr"))
    expect_identical(v$raw$stdout, charToRaw(text_of(s, "out")), info = paste(info, "raw stdout"))
    expect_identical(v$raw$stderr, charToRaw(text_of(s, "err")), info = paste(info, "raw stderr"))
    if (f$stdio) {
      q <- sub("\n$", "", stdio_script(t)[, 2L])
      is_stdio <- stdio_script(t)[, 1L] == "stdio"
      expect_true(complete(v$stdio, list(q[!is_stdio], q[is_stdio])),
                  info = paste(info, "C stdio:", shown(v$stdio)))
    }
  } else if (name == "to_file") {
    s <- script(t, f)
    err <- on_stream(s, "err")
    # Messages taken by the front end are shown (see shows()), not written.
    if (f$takes_conditions) err <- err[err[, 1L] != "msg", , drop = FALSE]
    for (k in c("with_stdout", "local_stdout")) {
      expect_text(v[[k]], text_of(s, "out"), paste(info, k))
    }
    for (k in c("with_stderr", "local_stderr")) expect_text(v[[k]], text_of(err), paste(info, k))
  } else if (name == "forward") {
    expect_identical(v$value, list(value = "val", visible = TRUE), info = info)
    expect_identical(v$invisible, list(value = 7, visible = FALSE), info = info)
    expect_identical(v$error, "forward failed", info = info)
  } else if (name == "error") {
    expect_identical(v$class, c("simpleError", "error", "condition"), info = info)
    expect_identical(v$message, "the real reason", info = info)
    expect_text(v$stdout, text_of(failing(t), "out"), paste(info, "stdout"))
    expect_text(v$stderr, text_of(failing(t), "err"), paste(info, "stderr"))
  } else if (name == "interrupt") {
    if (!f$sigint) return(expect_null(v, info = info))
    expect_true("interrupt" %in% v$capture$class, info = paste(info, shown(v$capture)))
    expect_text(v$capture$stdout, text_of(failing(t), "out"), paste(info, "stdout"))
    expect_text(v$capture$stderr, text_of(failing(t), "err"), paste(info, "stderr"))
    expect_identical(v$with, "interrupted", info = info)
    expect_text(v$file, text_of(failing(t), "out"), paste(info, "with_stdout()"))
  }
}

# One front end's results, and what it showed (see check_shown()).
check_row <- function(t, row, obs, info = "") {
  expect_identical(names(row), case_names, info = paste(t, "ran every case", info))
  for (name in names(row)) {
    got <- row[[name]]
    info <- sprintf("%s, %s", t, name)
    expect_null(got$error, info = paste(info, got$error))
    expect_identical(got$left, character(0L), info = paste(info, "left changed"))
    if (isFALSE(got$ps)) ps_missing <<- TRUE
    if (!is.null(got$error)) next
    if (!is.null(got$ok)) expect_true(got$ok, info = paste(info, "expect_stdout()", got$diff))
    check_shown(obs, t, name, shows(t, name, fronts[[t]]), info)
    check_value(t, name, got$value, fronts[[t]], info)
  }
}
ps_missing <- FALSE
# R CMD check lets the tests load only the packages that DESCRIPTION names.
unavailable <- function(pkg) {
  sprintf("%s is not available (not installed, or R CMD check keeps it from the tests)", pkg)
}
about <- function(r) paste(c(r$stdout, r$stderr), collapse = "\n")

# ---- Rscript: the terminal, sink(), a log of both sinks, capture.output(), expect_stdout() ----
r <- eval(bquote(run_child({
  .(common)
  front_ends <- list(
    terminal = plain,
    sink = function(run, pattern) {
      f <- tempfile("sink-", scratch)
      sink(f)
      value <- tryCatch(run(), finally = sink())
      list(value = value, out = readLines(f))
    },
    # Output and messages to one file, as a log of a script's run.
    log = function(run, pattern) {
      f <- tempfile("log-", scratch)
      con <- file(f, open = "w")
      sink(con)
      sink(con, type = "message")
      value <- tryCatch(run(), finally = { sink(type = "message"); sink(); close(con) })
      list(value = value, log = readLines(f))
    },
    capture.output = function(run, pattern) {
      value <- NULL
      out <- capture.output(value <- run())
      list(value = value, out = out)
    },
    expect_stdout = function(run, pattern) {
      value <- NULL
      ok <- expect_stdout(value <- run(), pattern)
      list(value = value, ok = isTRUE(ok), diff = attr(ok, "diff"))
    }
  )
  expect_stdout <- getExportedValue("tinytest", "expect_stdout")
  result(Map(run_row, names(front_ends), front_ends))
  # Left to R's own error reporting: the message must reach stderr, not the capture's file.
  f <- function() capture_output(stop("the real reason"))
  f()
})))
expect_equal(r$status, 1L, info = about(r))
expect_true(reports(r$stderr, "the real reason"), info = about(r))
rows <- r$result
check_row("terminal", rows$terminal, list(out = r$stdout, err = r$stderr), about(r))
held <- function(t, what) unlist(lapply(rows[[t]], `[[`, what), use.names = FALSE)
check_row("sink", rows$sink, list(out = held("sink", "out"), err = r$stderr))
check_row("log", rows$log, list(merged = held("log", "log")))
check_row("capture.output", rows$capture.output,
          list(out = held("capture.output", "out"), err = r$stderr))
check_row("expect_stdout", rows$expect_stdout, list(err = r$stderr))
for (t in c("sink", "log", "capture.output", "expect_stdout")) {
  expect_identical(tagged(r$stdout, t), character(0L), info = paste(t, "went past the front end"))
}
expect_identical(tagged(r$stderr, "log"), character(0L), info = "log: went past the front end")

# The terminal once more with both descriptors on one file: the order across the two.
r <- eval(bquote(run_child({
  .(common)
  result(run_row("terminal", plain))
}, merge = TRUE)))
check_row("terminal", r$result, list(merged = r$stdout), paste("(one file)", about(r)))

# with_stderr(): R's report of an error that ends the process goes where stderr pointed before.
log <- tempfile("log-")
r <- eval(bquote(run_child(with_stderr(.(log), {
  message("into the log")
  stop("not for the log")
}))))
expect_equal(r$status, 1L)
expect_true(reports(r$stderr, "not for the log"), info = about(r))
expect_identical(if (file.exists(log)) readLines(log), "into the log")
unlink(log)

# ---- R embedded in a program: a GUI (console callbacks) and a script runner (its terminal) ----
exe <- build_embed()
if (is.na(exe)) {
  expect_null(attr(exe, "failure"), info = paste("building embed.c:", attr(exe, "failure")))
  skipped <- c(skipped, paste("GUI and script runner:", attr(exe, "skip")))
} else {
  ends_in_error <- bquote({
    .(common)
    result(run_row(TAG, plain))
    f <- function() capture_output(stop("the real reason"))
    f()
  })
  code <- function(t) do.call(substitute, list(ends_in_error, list(TAG = t)))
  r <- run_embedded(exe, code("gui"), "gui")
  console <- frame_lines(r$frames)
  expect_equal(r$status, 1L, info = about(r))
  expect_true(reports(console$line[console$channel == "err"], "the real reason"),
              info = paste(console$line, collapse = "\n"))
  check_row("gui", r$result, list(seq = console), about(r))
  expect_identical(tagged(c(r$stdout, r$stderr), "gui"), character(0L),
                   info = "gui: went past the console callback")

  r <- run_embedded(exe, code("wrapper"), "terminal")
  expect_equal(r$status, 1L, info = about(r))
  expect_true(reports(r$stderr, "the real reason"), info = about(r))
  check_row("wrapper", r$result, list(out = r$stdout, err = r$stderr), about(r))
  r <- run_embedded(exe, code("wrapper"), "terminal", merge = TRUE)
  check_row("wrapper", r$result, list(merged = r$stdout), paste("(one file)", about(r)))
}

# ---- knitr: a chunk takes output through a sink and messages through calling handlers ----
if (!requireNamespace("knitr", quietly = TRUE)) {
  skipped <- c(skipped, paste("knitr:", unavailable("knitr")))
} else {
  r <- eval(bquote(run_child({
    .(common)
    rmd <- file.path(scratch, "frontends.Rmd")
    md <- file.path(scratch, "frontends.md")
    # Output and messages are marked in the document, so that each channel is read apart.
    writeLines(c(
      "```{r, include = FALSE}",
      "knitr::opts_chunk$set(echo = FALSE, comment = NA, error = TRUE)",
      "knitr::knit_hooks$set(",
      "  output = function(x, options) gsub('(?m)^(?=.)', 'OUT|', x, perl = TRUE),",
      "  message = function(x, options) gsub('(?m)^(?=.)', 'ERR|', x, perl = TRUE))",
      "```", "",
      "```{r}", "knitted <- run_row('knitr', plain)", "```", "",
      "```{r}", "f <- function() capture_output(stop('the real reason'))", "f()", "```"), rmd)
    knitr::knit(rmd, md, quiet = TRUE, envir = globalenv())
    result(list(rows = knitted, doc = readLines(md)))
  })))
  expect_equal(r$status, 0L, info = about(r))
  doc <- r$result$doc
  marked <- grepl("^(OUT|ERR)\\|", doc)
  seen <- data.frame(channel = ifelse(startsWith(doc[marked], "OUT|"), "out", "err"),
                     line = substring(doc[marked], 5L), stringsAsFactors = FALSE)
  check_row("knitr", r$result$rows, list(seq = seen), about(r))
  expect_true(reports(doc, "the real reason"), info = paste(doc, collapse = "\n"))
  expect_identical(tagged(c(r$stdout, r$stderr), "knitr"), character(0L),
                   info = "knitr: went past the document")
}

# ---- R Markdown: rendered by rmarkdown and pandoc, to html and to markdown ----
# The chunks' output and messages carry classes of their own, which both formats keep; what
# the documents show is read from their code blocks, in order.
if (!requireNamespace("rmarkdown", quietly = TRUE)) {
  skipped <- c(skipped, paste("R Markdown:", unavailable("rmarkdown")))
} else if (!rmarkdown::pandoc_available()) {
  skipped <- c(skipped, "R Markdown: pandoc is not installed")
} else {
  r <- eval(bquote(run_child({
    .(common)
    render <- function(t, format) {
      rmd <- file.path(scratch, paste0(t, ".Rmd"))
      writeLines(c(
        "---", "title: front ends", "---", "",
        "```{r, include = FALSE}",
        "knitr::opts_chunk$set(echo = FALSE, comment = NA, error = TRUE,",
        "                      class.output = 'front-out', class.message = 'front-err')",
        "```", "",
        "```{r}", sprintf("knitted <- run_row('%s', plain)", t), "```"), rmd)
      out <- rmarkdown::render(rmd, output_format = format, quiet = TRUE, envir = globalenv())
      list(rows = knitted, doc = readLines(out, warn = FALSE))
    }
    result(list(rmd_html = render("rmd_html", rmarkdown::html_document()),
                rmd_md = render("rmd_md", rmarkdown::md_document(variant = "markdown"))))
  })))
  expect_equal(r$status, 0L, info = about(r))
  # html: <pre class="front-out"><code>TEXT</code></pre>, TEXT escaped.
  html_blocks <- function(doc) {
    html <- paste(doc, collapse = "\n")
    m <- regmatches(html, gregexpr('(?s)<pre class="front-(out|err)"><code>(.*?)</code></pre>',
                                   html, perl = TRUE))[[1L]]
    text <- sub('(?s)^<pre class="front-(out|err)"><code>(.*)</code></pre>$', "\\2", m, perl = TRUE)
    for (e in list(c("&lt;", "<"), c("&gt;", ">"), c("&quot;", '"'), c("&#39;", "'"),
                   c("&amp;", "&"))) {
      text <- gsub(e[1L], e[2L], text, fixed = TRUE)
    }
    data.frame(channel = sub('^<pre class="front-(out|err)".*', "\\1", m), text = text,
               stringsAsFactors = FALSE)
  }
  # markdown: a fenced block "``` front-out" or "``` {.front-out}" up to its fence.
  md_blocks <- function(doc) {
    open <- grep("^```+ *\\{?\\.?front-(out|err)\\}? *$", doc)
    fences <- grep("^```+ *$", doc)
    blocks <- lapply(open, function(a) {
      b <- min(fences[fences > a])
      c(sub(".*front-(out|err).*", "\\1", doc[a]),
        paste(doc[seq_len(b - a - 1L) + a], collapse = "\n"))
    })
    data.frame(channel = vapply(blocks, `[`, "", 1L), text = vapply(blocks, `[`, "", 2L),
               stringsAsFactors = FALSE)
  }
  for (t in c("rmd_html", "rmd_md")) {
    got <- r$result[[t]]
    blocks <- if (t == "rmd_html") html_blocks(got$doc) else md_blocks(got$doc)
    check_row(t, got$rows, list(seq = frame_lines(blocks, join = FALSE)), about(r))
  }
  expect_identical(tagged(c(r$stdout, r$stderr), "rmd_html"), character(0L),
                   info = "rmd_html: went past the document")
  expect_identical(tagged(c(r$stdout, r$stderr), "rmd_md"), character(0L),
                   info = "rmd_md: went past the document")
}

# ---- Jupyter: a notebook run by the IRkernel kernel through nbclient ----
# Cell 1 runs the cases; cell 2 fails inside forward_output(), cell 3 inside capture_output();
# cell 4 records the state after the failures. Streams reach the notebook in order, each
# message with an empty line after it, which is the kernel's and left out.
jupyter <- setup_jupyter()
if (is.na(jupyter[1L])) {
  skipped <- c(skipped, paste("Jupyter:", attr(jupyter, "skip")))
} else {
  files <- tempfile(c("cell-", "after-"), fileext = ".rds")
  preamble <- child_preamble(files[1L])
  cell <- function(...) paste(c(...), collapse = "\n")
  cells <- c(
    cell(preamble, deparse(common, width.cutoff = 500L),
         "result(run_row('jupyter', plain))", "before <- state()"),
    cell("forward_output({ say('jupyter', 'cell r1'); h$write_fd(1L, 'jupyter cell d1\\n');",
         "  h$write_fd(2L, 'jupyter cell d2\\n'); stop('cell failed') })"),
    cell("capture_output({ say('jupyter', 'cell c1'); h$write_fd(1L, 'jupyter cell c2\\n');",
         "  message('jupyter cell c3'); stop('the real reason') })"),
    cell(sprintf("saveRDS(list(before = before, after = state()), %s)", deparse(files[2L])))
  )
  r <- run_notebook(jupyter, cells)
  expect_equal(r$status, 0L, info = about(r))
  frames <- r$frames
  number <- cumsum(frames$channel == "cell")
  in_cell <- function(i) {
    lines <- frame_lines(frames[number == i & frames$channel != "cell", , drop = FALSE])
    lines[nzchar(lines$line), , drop = FALSE]
  }
  check_row("jupyter", if (file.exists(files[1L])) readRDS(files[1L]), list(seq = in_cell(1L)),
            about(r))
  # An error mid-cell: what was written before it is shown before it.
  got <- in_cell(2L)
  want <- c("out jupyter cell r1", "out jupyter cell d1", "err jupyter cell d2")
  expect_identical(head(paste(got$channel, got$line), 4L)[1:3], want,
                   info = paste("jupyter, error mid-cell:", shown(got)))
  expect_true(nrow(got) >= 4L && got$channel[4L] == "error" && grepl("cell failed", got$line[4L]),
              info = paste("jupyter, error mid-cell:", shown(got)))
  # A capture that fails shows nothing of what it captured, only the error.
  got <- in_cell(3L)
  expect_identical(got$channel[1L], "error", info = paste("jupyter, failed capture:", shown(got)))
  expect_true(any(grepl("the real reason", got$line[got$channel == "error"])),
              info = paste("jupyter, failed capture:", shown(got)))
  expect_identical(grep("cell c", got$line, value = TRUE), character(0L),
                   info = "jupyter, failed capture: captured output shown")
  after <- if (file.exists(files[2L])) readRDS(files[2L])
  expect_false(is.null(after), info = paste("jupyter, the last cell did not run:", about(r)))
  if (!is.null(after)) {
    expect_identical(names(after$before)[!mapply(identical, after$before, after$after)],
                     character(0L), info = "jupyter: the failed cells left changed")
  }
  expect_identical(tagged(c(r$stdout, r$stderr), "jupyter"), character(0L),
                   info = "jupyter: went past the notebook")
  unlink(files)
}

if (ps_missing) {
  skipped <- c(skipped, "child processes left running not checked: ps lists none here")
}
check_leaks()
if (length(skipped)) exit_file(paste(skipped, collapse = "; "))
