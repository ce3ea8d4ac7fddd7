# ---- scopes: redirections that undo themselves ----
# A scope holds what one with_*(), local_*(), capture_output() or forward_output() call opened:
# redirections, and the steps that bring R's own output to the descriptors (R/route.R). Each
# opening step registers its undoing as soon as it has happened; closing runs them backwards.
# Scopes and bare redirections form one stack: a scope that closes first undoes whatever was
# opened after it, newest first, so that no stream is ever pointed back at a target that an
# older redirection already gave up. Opening and closing happen with interrupts held: only the
# user's code runs with interrupts allowed.

state$scopes <- list() # active scopes by id, oldest first

new_scope <- function(call, kind) {
  scope <- new.env(parent = emptyenv())
  scope$id <- next_id()
  scope$call <- call
  scope$kind <- kind # "with", "local", "capture" or "forward"
  scope$actions <- list() # undo steps, in the order their openings happened
  scope$files <- character()
  scope$closed <- FALSE
  state$scopes[[as.character(scope$id)]] <- scope
  scope
}

on_close <- function(scope, fn) scope$actions[[length(scope$actions) + 1L]] <- list(fn = fn)

# Makes `record` the scope's: undone when the scope closes, and named after the scope's call.
scope_adopt <- function(scope, record) {
  if (is.null(record)) return(NULL)
  record$scope <- scope$id
  record$made_by <- scope$call
  scope$actions[[length(scope$actions) + 1L]] <- list(record = record)
  record
}

scope_redirect <- function(scope, stream, to) {
  record <- scope_adopt(scope, switch_stream(stream, to, FALSE))
  if (!is.null(record)) record$target <- describe_target(to)
  record
}

# Undoes what opened after the scope, then the scope's own steps, newest first. A restore that
# fails leaves its saved stream active and is reported with it, as a warning when `cond` (an
# error or interrupt) is on its way, else as an error: the user's own error is never replaced.
close_scope <- function(scope, cond = NULL) suspendInterrupts({
  if (scope$closed) return(invisible(NULL))
  problems <- close_later(scope, cond)
  # Each step is dropped once done: a close cut short (by the C stack running out, say) goes on
  # where it stopped when it is called again, from the frame's exit.
  while (length(scope$actions)) {
    n <- length(scope$actions)
    action <- scope$actions[[n]]
    record <- action$record
    if (is.null(record)) {
      try(action$fn(), silent = TRUE)
    } else if (record$active && !wait_behind(record)) {
      flush_std()
      tryCatch(undo(record), error = function(e) {
        problems[[length(problems) + 1L]] <<- restore_failure(scope, record, e, is.null(cond))
      })
    }
    scope$actions[[n]] <- NULL
  }
  scope$closed <- TRUE
  state$scopes[[as.character(scope$id)]] <- NULL
  for (i in seq_along(problems)) {
    p <- problems[[i]]
    if (inherits(p, "error") && i == length(problems)) stop(p) else warning(p)
  }
  invisible(NULL)
})

# A later redirection of the same stream that could not be undone is still in place: pointing
# the stream back past it would leave it to point the stream at this one's target later. This
# one waits behind it instead, and the saved stream handed over with that failure undoes both,
# newest first. Whether `record` waits.
wait_behind <- function(record) {
  later <- Filter(function(r) r$stream == record$stream && r$id > record$id && is.null(r$behind),
                  state$records)
  if (!length(later)) return(FALSE)
  head <- later[[which.max(vapply(later, function(r) r$id, 0L))]]
  head$chain <- c(head$chain, list(record))
  record$behind <- head
  TRUE
}

# Scopes and bare redirections opened after `scope` and still active, closed newest first. Left
# open when the scope ends normally (a local_*() bound to a frame outside it, a redirect_*()
# never restored), each is named in a warning; when a condition ends it, inner local_*() scopes
# are on their way out anyway. Returns the conditions to report.
close_later <- function(scope, cond) {
  problems <- list()
  tried <- integer(0L) # scopes whose close did not finish: their records are taken up here
  repeat {
    scopes <- Filter(function(s) s$id > scope$id && !s$id %in% tried, state$scopes)
    # Bare redirections, and those of a scope whose close did not finish.
    # (Not one whose failed restore was reported: its saved stream is the user's now.)
    records <- Filter(function(r) {
      r$id > scope$id && !r$handed_over &&
        (is.null(r$scope) || r$scope != scope$id &&
           (is.null(state$scopes[[as.character(r$scope)]]) || r$scope %in% tried))
    }, state$records)
    later <- c(scopes, records)
    if (!length(later)) break
    newest <- later[[which.max(vapply(later, function(x) x$id, 0L))]]
    if (!is.null(newest$kind)) {
      if (is.null(cond)) problems[[length(problems) + 1L]] <- left_open(scope, call_text(newest$call))
      tried <- c(tried, newest$id)
      problems <- c(problems, tryCatch({
        close_scope(newest, cond %||% unfinished)
        list()
      }, error = function(e) list(e)))
    } else {
      flush_std()
      bare <- is.null(newest$scope)
      problems[[length(problems) + 1L]] <- tryCatch({
        undo(newest)
        newest$undone_by <- scope$call
        if (bare) left_open(scope, sprintf("the redirection of %s", describe_record(newest)))
      }, error = function(e) restore_failure(scope, newest, e, FALSE))
    }
  }
  problems
}

left_open <- function(scope, what) {
  simpleWarning(sprintf("%s was still open when %s ended: undone first, as redirections are undone newest first",
                        what, call_text(scope$call)), scope$call)
}

restore_failure <- function(scope, record, e, is_error) {
  msg <- sprintf("could not point %s back (%s); it still writes where the scope sent it: restore it with restore_%s() on this condition's `saved`",
                 record$stream, conditionMessage(e), record$stream)
  # The stream still leads to the scope's target (a capture's deleted file, say), where the
  # report of this condition would go unseen: the saved descriptor leads where the user looks.
  if (record$fd >= 0L) {
    try(write_all(record$fd, charToRaw(sprintf("%s in %s: %s\n", if (is_error) "Error" else "Warning",
                                                 call_text(scope$call), msg))),
        silent = TRUE)
  }
  restore_condition(msg, scope$call, record, is_error)
}

# The closing step registered with on.exit(): reports restore failures as warnings when the frame
# is left by an error or a jump, which must go on, and as an error after a normal return. An
# interrupt held meanwhile is delivered here only after a normal return: during a jump it would
# be raised past the handler that is taking the condition that started the jump.
close_on_exit <- function(scope) {
  on.exit(unlink(scope$files, recursive = TRUE))
  left_normally <- !identical(returnValue(unfinished), unfinished)
  close_scope(scope, if (!left_normally) unfinished)
  if (scope$kind == "local" && left_normally) deliver_interrupts()
}

unfinished <- new.env(parent = emptyenv())

# Writes all of `bytes` to `fd`, however many write calls it takes.
write_all <- function(fd, bytes) {
  while (length(bytes)) {
    n <- .Call(kestrin_write, fd, bytes)
    if (n == 0L) Sys.sleep(0.001) else bytes <- bytes[-seq_len(n)]
  }
}

# ---- running code in a scope ----

# The call that errors and warnings raised by the user's code carry when they come straight
# from it: the forcing of `code` inside run_scope(). They are given the user's call instead.
inner_call <- quote(allowInterrupts(code))

# Makes a scope of `kind` for the user's `call`, opens it with `open(scope)`, runs `code` and
# closes the scope however the code ends. Returns the code's value with its visibility, and for
# a capture what was captured. Called with interrupts held, as
#   suspendInterrupts(run_scope(...)); deliver_interrupts()
# so that its on.exit() runs while they still are; R delivers an interrupt held back only at its
# next check, which may come long after, in the caller's code: deliver_interrupts() checks at
# once. (Inlined at each caller, not wrapped: each R call level costs C stack, and scopes nest.)
run_scope <- function(call, kind, open, code) {
  scope <- new_scope(call, kind)
  on.exit(close_on_exit(scope))
  open(scope)
  result <- withCallingHandlers(
    withVisible(allowInterrupts(code)),
    message = function(m) scope_message(scope, m),
    warning = function(w) {
      if (identical(conditionCall(w), inner_call)) {
        w$call <- scope$call
        warning(w)
        invokeRestart("muffleWarning")
      }
    },
    error = function(e) scope_exit(scope, e),
    interrupt = function(e) scope_exit(scope, e)
  )
  close_scope(scope)
  if (scope$kind == "capture") result$captured <- read_captured(scope)
  result
}

deliver_interrupts <- function() Sys.sleep(0)

# A condition is leaving the scope's code: the streams are restored before it goes on, so that
# R prints an error where the caller sees it, and it carries the user's call and, from a capture,
# what was captured until then.
scope_exit <- function(scope, cond) {
  close_scope(scope, cond)
  changed <- FALSE
  if (identical(conditionCall(cond), inner_call)) {
    cond$call <- scope$call
    changed <- TRUE
  }
  if (scope$kind == "capture") {
    captured <- read_captured(scope)
    # As text unless `raw`, or too long for a string.
    if (!isTRUE(scope$raw) && !any(too_long(captured))) {
      captured <- lapply(captured, bytes_as, raw = FALSE)
    }
    cond$stdout <- captured$stdout
    cond$stderr <- captured$stderr
    changed <- TRUE
  }
  if (!changed) return(invisible(NULL))
  # Handlers further out see the amended condition; an interrupt goes on after them.
  if (inherits(cond, "interrupt")) signalCondition(cond) else stop(cond)
}

# Messages: a capture takes them all, before handlers further out (suppressMessages(), a knitr
# chunk); forwarding first hands on what the descriptors received before them. Elsewhere a
# message takes its usual way, which leads into the scope where the scope redirected stderr.
scope_message <- function(scope, m) {
  if (scope$kind == "capture") {
    write_all(2L, message_bytes(m))
    invokeRestart("muffleMessage")
  }
  if (scope$kind != "forward" || !length(scope$forward)) return(invisible(NULL))
  forward_pending(scope)
  withRestarts({
    signalCondition(m)
    scope$print_stderr(message_bytes(m))
  }, muffleMessage = function() NULL)
  invokeRestart("muffleMessage")
}

message_bytes <- function(m) {
  flush(getConnection(1L))
  charToRaw(enc2native(conditionMessage(m)))
}

# ---- with_*() and local_*() ----

open_with <- function(scope, stream, to) {
  native(scope_redirect(scope, stream, to), scope$call)
  route_r_output(scope, stream)
}

with_stream <- function(stream, to, code, call) {
  to <- check_target(to)
  check_stack()
  flush_std()
  res <- suspendInterrupts(run_scope(call, "with", function(scope) open_with(scope, stream, to), code))
  deliver_interrupts()
  if (res$visible) res$value else invisible(res$value)
}

with_stdout <- function(to, code) {
  if (missing(to)) missing_target()
  if (missing(code)) missing_code()
  with_stream("stdout", to, code, sys.call())
}
with_stderr <- function(to, code) {
  if (missing(to)) missing_target()
  if (missing(code)) missing_code()
  with_stream("stderr", to, code, sys.call())
}

local_stream <- function(stream, to, envir, call) {
  to <- check_target(to)
  if (!is.environment(envir)) fail("`.local_envir` must be an environment, not %s", describe(envir))
  check_stack()
  if (!is_function_frame(envir)) {
    fail("local_%s() needs the environment of a running function, whose exit restores the stream; at top level, in source(), knitr chunks or test files use with_%s(), or redirect_%s() and restore_%s()",
         stream, stream, stream, stream)
  }
  flush_std()
  # Registered first, so that whatever the switch leaves behind is undone, and twice: an interrupt
  # that lands before the first has held interrupts leaves the second to run, and a finished
  # close makes the second do nothing.
  suspendInterrupts({
    scope <- new_scope(call, "local")
    close <- as.call(list(close_on_exit, scope))
    for (i in 1:2) do.call(base::on.exit, list(close, TRUE, FALSE), envir = envir)
    open_with(scope, stream, to)
  })
  deliver_interrupts()
  invisible(NULL)
}

# Whether `envir` is the frame of a running function call. eval() in an environment (source(),
# knitr, test runners, local()) runs a frame of its own there, whose function is a builtin; that
# frame ends, and would undo the redirection, as soon as the one expression does.
is_function_frame <- function(envir) {
  for (i in seq_len(sys.nframe())) {
    if (identical(sys.frame(i), envir) && typeof(sys.function(i)) == "closure") return(TRUE)
  }
  FALSE
}

local_stdout <- function(to, .local_envir = parent.frame()) {
  if (missing(to)) missing_target()
  local_stream("stdout", to, .local_envir, sys.call())
}
local_stderr <- function(to, .local_envir = parent.frame()) {
  if (missing(to)) missing_target()
  local_stream("stderr", to, .local_envir, sys.call())
}

`%||%` <- function(x, y) if (is.null(x)) y else x
