# ---- scopes and bare redirections unwind as one stack, newest first ----
source("helpers.R", local = TRUE)
check_leaks <- leak_guard()

# Three levels, every kind of scope at every depth and a bare redirect_*() left open inside, left
# by each way code can leave: after each, both streams, the descriptor table, the sinks, the
# package's records and tempdir() are as before, and output written afterwards reaches the
# streams as they were. Run once as a terminal R and once inside sink(), where the scopes route
# R's own output themselves.
nesting_code <- quote({
  ns <- asNamespace("client")
  scratch <- tempfile("nest-")
  dir.create(scratch)
  n <- 0L
  tf <- function() file.path(scratch, sprintf("f%d", n <<- n + 1L))
  levels <- list(
    with_stdout = function(code) with_stdout(tf(), code),
    with_stderr = function(code) with_stderr(tf(), code),
    local_stdout = function(code) (function() { local_stdout(tf()); code })(),
    local_stderr = function(code) (function() { local_stderr(tf()); code })(),
    capture = function(code) capture_output(code)$value,
    capture_merged = function(code) capture_output(code, merge = TRUE)$value,
    forward = function(code) forward_output(code),
    bare = function(code) { redirect_stdout(tf()); redirect_stderr(tf()); code })
  exits <- list(
    value = function(nest) nest(42),
    error = function(nest) tryCatch(nest(stop("boom")), error = conditionMessage),
    warning_as_error = function(nest) {
      old <- options(warn = 2L)
      on.exit(options(old))
      tryCatch(nest(warning("as error")), error = conditionMessage)
    },
    interrupt = function(nest) {
      tryCatch(nest({ tools::pskill(Sys.getpid(), tools::SIGINT); for (i in 1:1e7) NULL }),
               interrupt = function(e) "interrupted")
    },
    return = function(nest) (function() { nest(return("returned")); "not returned" })(),
    break_ = function(nest) { for (i in 1:2) nest(break); i },
    callCC = function(nest) callCC(function(k) nest(k("jumped"))))
  # Each kind at each depth; a bare redirection only inside a scope, which undoes it.
  kinds <- names(levels)
  plans <- list()
  for (i in seq_along(kinds)) for (j in seq_along(kinds)) {
    k <- (i + 2L * j) %% length(kinds) + 1L
    plan <- kinds[c(i, j, k)]
    if (plan[1L] != "bare") plans[[length(plans) + 1L]] <- plan
  }
  nest_of <- function(plan) {
    function(code) levels[[plan[1L]]](levels[[plan[2L]]](levels[[plan[3L]]](code)))
  }
  state <- function() {
    list(fds = open_fds(), stdout = fd_target(1L), stderr = fd_target(2L),
         sinks = c(sink.number(), sink.number(type = "message")),
         records = length(ns$state$records), scopes = length(ns$state$scopes),
         pipes = length(ns$state$pipes), files = list.files(tempdir()),
         scratch_open = length(getAllConnections()))
  }
  run_all <- function() {
    was <- state()
    bad <- character(0L)
    expected <- list(value = 42, error = "boom", warning_as_error = "as error",
                     interrupt = "interrupted", return = "returned", break_ = 1L, callCC = "jumped")
    for (plan in plans) for (exit in names(exits)) {
      left_open <- 0L
      got <- withCallingHandlers(
        tryCatch(exits[[exit]](nest_of(plan)), error = function(e) paste("escaped:", conditionMessage(e))),
        warning = function(w) {
          if (grepl("was still open when", conditionMessage(w), fixed = TRUE)) left_open <<- left_open + 1L
          invokeRestart("muffleWarning")
        })
      now <- state()
      changed <- names(was)[!mapply(identical, was, now)]
      what <- paste(paste(plan, collapse = " > "), exit)
      # A warning made an error keeps its text; R's prefix comes with it only where R converts it.
      if (exit == "warning_as_error") got <- sub("(converted from warning) ", "", got, fixed = TRUE)
      if (!identical(got, expected[[exit]])) bad <- c(bad, sprintf("%s: gave %s", what, deparse(got)))
      if (length(changed)) bad <- c(bad, sprintf("%s: changed %s", what, paste(changed, collapse = ", ")))
      if ("bare" %in% plan && left_open == 0L) bad <- c(bad, paste(what, ": the bare redirection left open was not named"))
      # A stream left wrong would take this with it.
      h$write_fd(1L, paste0("after ", what, "\n"))
      if (length(changed)) break
    }
    list(runs = length(plans) * length(exits), bad = bad)
  }
  terminal <- run_all()
  log <- file.path(scratch, "sink")
  sink(log)
  in_sink <- run_all()
  sink()
  result(list(terminal = terminal, in_sink = in_sink, kinds = kinds))
})
r <- eval(bquote(run_child(.(nesting_code), timeout = 300)))
expect_equal(r$status, 0L, info = paste(r$stderr, collapse = "\n"))
for (mode in c("terminal", "in_sink")) {
  got <- r$result[[mode]]
  expect_true(isTRUE(got$runs > 300L), info = mode)
  expect_identical(got$bad, character(0L), info = paste(mode, paste(head(got$bad, 5L), collapse = " | ")))
}
# Each "after" line reached the real stdout: no scope kept it.
expect_equal(sum(startsWith(r$stdout, "after ")), 2L * r$result$terminal$runs)

# The faults the stack mends, one by one, as users met them.
r <- run_child({
  out <- list()
  # An inner local_*() is undone before its outer scope, also when the code fails.
  t1 <- tempfile()
  t2 <- tempfile()
  f <- function() { local_stdout(t2); stop("boom") }
  try(with_stdout(t1, f()), silent = TRUE)
  h$write_fd(1L, "")
  cat("after\n")
  out$local_in_with <- c(readLines(t1), "|", if (file.exists(t2)) readLines(t2))
  g <- function() { local_stderr(tempfile()); stop("boom") }
  try(capture_output(g()), silent = TRUE)
  message("not lost")
  # A redirection opened inside a scope and left open: undone by the scope, with a warning that
  # names it, and its saved stream refused afterwards, saying why.
  w <- NULL
  r <- withCallingHandlers(capture_output(s <- redirect_stdout(tempfile())),
                           warning = function(c) { w <<- conditionMessage(c); invokeRestart("muffleWarning") })
  out$left_open_warning <- w
  out$left_open_restore <- tryCatch(restore_stdout(s), error = conditionMessage)
  out$left_open_print <- capture.output(print(s))
  cat("not gone\n")
  # A restore out of order is refused: the later redirection must go first.
  a <- redirect_stdout(tempfile())
  b <- redirect_stdout(tempfile())
  out$out_of_order <- tryCatch(restore_stdout(a), error = conditionMessage)
  restore_stdout(b)
  restore_stdout(a)
  a <- redirect_stdout(tempfile())
  out$nested_with_restore <- tryCatch(with_stdout(tempfile(), restore_stdout(a)), error = conditionMessage)
  restore_stdout(a)
  result(out)
})
expect_equal(r$status, 0L, info = paste(r$stderr, collapse = "\n"))
res <- r$result
expect_identical(res$local_in_with, "|")
expect_true("after" %in% r$stdout, info = paste(r$stdout, collapse = "\n"))
expect_true("not lost" %in% r$stderr, info = paste(r$stderr, collapse = "\n"))
expect_true(grepl("the redirection of stdout to '.*' \\(by redirect_stdout\\(tempfile\\(\\)\\)\\) was still open when capture_output\\(.*\\) ended",
                  res$left_open_warning), info = res$left_open_warning)
expect_true(grepl("already restored by capture_output(", res$left_open_restore, fixed = TRUE),
            info = res$left_open_restore)
expect_identical(res$left_open_print, sprintf("<saved stdout: descriptor %s, restored>",
                                              sub(".*descriptor ([0-9]+).*", "\\1", res$left_open_restore)))
expect_true("not gone" %in% r$stdout)
expect_true(grepl("stdout is redirected again since, stdout to '.*' \\(by redirect_stdout\\(tempfile\\(\\)\\)\\): undo that first",
                  res$out_of_order), info = res$out_of_order)
expect_true(grepl("stdout is redirected again since, stdout to '.*' \\(by with_stdout\\(",
                  res$nested_with_restore), info = res$nested_with_restore)

# Errors name the function the user called, also for a missing argument.
r <- run_child({
  call_of <- function(expr) {
    e <- tryCatch(expr, error = identity)
    c(deparse(conditionCall(e)), conditionMessage(e))
  }
  result(list(capture = call_of(capture_output()), forward = call_of(forward_output()),
              redirect = call_of(redirect_stdout()), restore = call_of(restore_stderr()),
              with = call_of(with_stdout(tempfile())), with_to = call_of(with_stderr()),
              local = call_of((function() local_stdout())())))
})
expect_equal(r$status, 0L, info = paste(r$stderr, collapse = "\n"))
res <- r$result
expect_identical(res$capture, c("capture_output()", "`code` is missing: give the expression to run"))
expect_identical(res$forward, c("forward_output()", "`code` is missing: give the expression to run"))
expect_identical(res$redirect, c("redirect_stdout()", "`to` is missing: give a file path or a descriptor number"))
expect_identical(res$restore[1L], "restore_stderr()")
expect_identical(res$with, c("with_stdout(tempfile())", "`code` is missing: give the expression to run"))
expect_identical(res$with_to[1L], "with_stderr()")
expect_identical(res$local[1L], "local_stdout()")

# What the suite once missed, each a mutation that went unseen: the record of stdout's file after
# a drop, a scope under the user's message sink, raw merged output, `~`, and text too long.
r <- run_child({
  out <- list()
  f <- tempfile()
  s <- redirect_stdout(f)
  redirect_stdout(2L, drop = TRUE)
  s2 <- redirect_stdout(f)
  cat("meant for f\n")
  restore_stdout(s2)
  restore_stdout(s)
  out$after_drop <- readLines(f)
  # The user's message sink is theirs again afterwards, and a capture takes what goes through it.
  log <- tempfile()
  con <- file(log, "w")
  sink(con, type = "message")
  number <- sink.number(type = "message")
  out$captured_message <- capture_output(message("in"))$stderr
  out$captured_cat <- capture_output(cat("x\n", file = stderr()))$stderr
  with_stderr(tempfile(), message("elsewhere"))
  out$sink_back <- identical(sink.number(type = "message"), number)
  message("later")
  sink(type = "message")
  close(con)
  out$log <- readLines(log)
  out$raw_merged <- capture_output({ cat("a"); message("b") }, raw = TRUE, merge = TRUE)
  home <- file.path("~", basename(tempfile("client-tilde-")))
  with_stdout(home, cat("home\n"))
  out$tilde <- readLines(path.expand(home))
  unlink(path.expand(home))
  ns <- asNamespace("client")
  unlockBinding("text_limit", ns)
  assign("text_limit", 10, envir = ns)
  out$too_long <- tryCatch(capture_output({ cat("0123456789ABCDEF\n"); "value" }), error = identity)
  assign("text_limit", .Machine$integer.max, envir = ns)
  w <- NULL
  out$nul <- withCallingHandlers(capture_output(fd_write(1L, as.raw(c(97, 0, 98))))$stdout,
                                 warning = function(c) { w <<- conditionMessage(c); invokeRestart("muffleWarning") })
  out$nul_warning <- w
  result(out)
})
expect_equal(r$status, 0L, info = paste(r$stderr, collapse = "\n"))
res <- r$result
expect_identical(res$after_drop, "meant for f")
expect_identical(res$captured_message, "in\n")
expect_identical(res$captured_cat, "x\n")
expect_true(res$sink_back)
expect_identical(res$log, "later")
expect_identical(res$raw_merged[c("stdout", "stderr")], list(stdout = charToRaw("ab\n"), stderr = raw(0L)))
expect_identical(res$tilde, "home")
e <- res$too_long
expect_true(inherits(e, "client_output_too_long"))
if (inherits(e, "condition")) {
  expect_true(grepl("`raw = TRUE`", conditionMessage(e), fixed = TRUE), info = conditionMessage(e))
  expect_identical(list(e$value, e$stdout, e$stderr), list("value", charToRaw("0123456789ABCDEF\n"), raw(0L)))
  expect_identical(deparse(conditionCall(e))[1L], "capture_output({")
}
expect_identical(res$nul, "ab")
expect_true(grepl("NUL bytes", res$nul_warning))

# Resource edges: nested scopes down to the descriptor limit fail cleanly and leave nothing open;
# scopes nested past what the C stack holds unwind completely from that error too.
r <- run_child({
  out <- list(streams = c(fd_target(1L), fd_target(2L)))
  before <- open_fds()
  # Which runs out first, descriptors or C stack, and at which step, depends on the limit.
  out$limits <- lapply(c(40L, 44L, 60L), function(limit) {
    old <- h$set_nofile(limit)
    depth <- 0L
    nest <- function() { depth <<- depth + 1L; with_stdout(2L, nest()) }
    error <- tryCatch(nest(), error = conditionMessage)
    h$set_nofile(old)
    list(error = error, depth = depth, leak = setdiff(open_fds(), before),
         streams = c(fd_target(1L), fd_target(2L)))
  })
  deep <- 0L
  dive <- function() { deep <<- deep + 1L; with_stdout(tempfile(tmpdir = d), dive()) }
  d <- tempfile()
  dir.create(d)
  out$stack_error <- tryCatch(dive(), error = conditionMessage)
  out$stack_depth <- deep
  out$stack_leak <- setdiff(open_fds(), before)
  out$stack_records <- length(asNamespace("client")$state$records)
  out$stack_scopes <- length(asNamespace("client")$state$scopes)
  # The code itself runs the C stack out inside three scopes: they close from their frames'
  # exits, where the handlers that saw the error had no stack left to do it.
  deeper <- function() tryCatch(deeper(), warning = identity)
  sink(tempfile(tmpdir = d))
  out$user_error <- tryCatch(with_stdout(tempfile(tmpdir = d), capture_output((function() {
    local_stderr(tempfile(tmpdir = d))
    deeper()
  })())), error = conditionMessage)
  sink()
  out$user_leak <- setdiff(open_fds(), before)
  out$user_state <- c(length(asNamespace("client")$state$records),
                      length(asNamespace("client")$state$scopes), sink.number())
  out$user_streams <- c(fd_target(1L), fd_target(2L))
  result(out)
})
expect_equal(r$status, 0L, info = paste(r$stderr, collapse = "\n"))
res <- r$result
for (got in res$limits) {
  expect_true(grepl("system error 24|C stack", got$error), info = got$error)
  expect_true(got$depth > 5L)
  expect_identical(got$leak, integer(0L), info = got$error)
  expect_identical(got$streams, res$streams, info = got$error)
}
expect_true(grepl("system error 24", res$limits[[1L]]$error), info = res$limits[[1L]]$error)
expect_true(grepl("C stack", res$stack_error), info = res$stack_error)
expect_true(res$stack_depth > 20L, info = res$stack_depth)
expect_identical(res$stack_leak, integer(0L))
expect_identical(c(res$stack_records, res$stack_scopes), c(0L, 0L))
expect_true(grepl("C stack|nested too deeply", res$user_error), info = res$user_error)
expect_identical(res$user_leak, integer(0L))
expect_identical(res$user_state, c(0L, 0L, 0L))
expect_identical(res$user_streams, res$streams)

check_leaks()
