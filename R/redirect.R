# ---- the package's records of its redirections ----
# One record per active redirection: the stream, its saved descriptor, and the files (by resolved
# path) that the stream and the saved descriptor write to. From these, a file that one of our
# redirections already writes to is shared instead of emptied, with or without /proc. The user
# holds a handle to a record, not the record itself.
#
# Redirections form a stack: records and scopes (R/scope.R) take their ids from one counter, and
# whatever opened last is undone first.

state <- new.env(parent = emptyenv())
state$records <- list()  # active records by id, oldest first
state$next_id <- 1L
# The file each stream writes to, as far as our records know; NA when they don't.
state$current <- c(stdout = NA_character_, stderr = NA_character_)
# The ordered pipe (R/route.R) each stream's descriptor leads into, if any; the active pipes by
# FIFO path.
state$pipe <- list(stdout = NULL, stderr = NULL)
state$pipes <- list()

stream_fd <- c(stdout = 1L, stderr = 2L)

next_id <- function() {
  id <- state$next_id
  state$next_id <- id + 1L
  id
}

new_record <- function(stream, fd, saved_file, target_file, pipe = NULL) {
  record <- new.env(parent = emptyenv())
  record$id <- next_id()
  record$stream <- stream
  record$fd <- fd # -1: the stream was closed when it was redirected
  record$saved_file <- saved_file
  record$saved_pipe <- state$pipe[[stream]]
  record$active <- TRUE
  record$scope <- NULL # the scope that opened it, set by the scope
  record$undone_by <- NULL # the call of a scope that undid it as left open
  record$chain <- NULL # older records of the stream waiting behind this one (wait_behind())
  record$behind <- NULL
  record$handed_over <- FALSE # reported with a failed restore: its saved stream is the user's
  record$handle <- new_handle(record)
  state$records[[as.character(record$id)]] <- record
  state$current[[stream]] <- target_file
  set_pipe(stream, pipe)
  record
}

# `[[<-` on a list drops an element set to NULL.
set_pipe <- function(stream, pipe) state$pipe[stream] <- list(pipe)

# What users get: read-only fields, and an identity that restore checks, so that a copy, a
# forgery or an edited object is refused instead of restoring some other descriptor.
new_handle <- function(record) {
  handle <- new.env(parent = emptyenv())
  assign("stream", record$stream, envir = handle)
  assign(".id", record$id, envir = handle)
  makeActiveBinding("fd", function() record$fd, handle)
  makeActiveBinding("restored", function() !record$active, handle)
  makeActiveBinding(".undone_by", function() record$undone_by, handle)
  lockEnvironment(handle, bindings = TRUE)
  class(handle) <- "saved_stream"
  handle
}

print.saved_stream <- function(x, ...) {
  fd <- get0("fd", envir = x, inherits = FALSE)
  what <- if (identical(fd, -1L)) "closed when redirected" else sprintf("descriptor %s", format(fd))
  state <- if (isTRUE(get0("restored", envir = x, inherits = FALSE))) "restored" else "not restored"
  cat(sprintf("<saved %s: %s, %s>\n", format(get0("stream", envir = x, inherits = FALSE)), what,
              state))
  invisible(x)
}

# The active record behind `saved`, which must be a saved `stream`; fails saying what is wrong.
record_of <- function(saved, stream) {
  if (!inherits(saved, "saved_stream")) {
    fail("`saved` must be a saved stream from redirect_%s(), not %s", stream, describe(saved))
  }
  id <- if (is.environment(saved)) get0(".id", envir = saved, inherits = FALSE)
  from <- if (is.environment(saved)) get0("stream", envir = saved, inherits = FALSE)
  if (!is.integer(id) || length(id) != 1L || is.na(id) || !is_string(from) ||
      !from %in% names(stream_fd)) {
    fail("`saved` is not a saved stream made by redirect_%s(): its contents were altered", stream)
  }
  if (from != stream) {
    fail("`saved` holds the earlier %s; restore it with restore_%s()", from, from)
  }
  record <- state$records[[as.character(id)]]
  if (is.null(record)) {
    by <- get0(".undone_by", envir = saved, inherits = FALSE)
    if (is.call(by)) {
      fail("this saved %s (descriptor %s) was already restored by %s, which undid the redirection it found still open when it ended",
           stream, format(saved$fd), call_text(by))
    }
    if (isTRUE(get0("restored", envir = saved, inherits = FALSE))) {
      fail("this saved %s (descriptor %s) was already restored", stream, format(saved$fd))
    }
    fail("`saved` is not a saved stream of this session: it was made elsewhere or altered")
  }
  if (!identical(record$handle, saved)) {
    fail("`saved` is not the saved stream made by redirect_%s(): it was copied or forged", stream)
  }
  record
}

# ---- switching, one step each through the routines ----

set_stream <- function(stream, fd, drop) {
  if (stream == "stdout") .Call(kestrin_set_stdout, fd, drop) else .Call(kestrin_set_stderr, fd, drop)
}

set_stream_to_file <- function(stream, path) {
  if (stream == "stdout") .Call(kestrin_set_stdout_to_file, path) else
    .Call(kestrin_set_stderr_to_file, path)
}

# The system error number in a routine's error message, NA if it has none.
errno_of <- function(e) {
  n <- regmatches(conditionMessage(e), regexec("\\(system error ([0-9]+), ", conditionMessage(e)))
  if (length(n[[1L]]) == 2L) as.integer(n[[1L]][[2L]]) else NA_integer_
}
EBADF <- 9L

# A new descriptor for what the standard stream refers to, -1 if it is closed: pointing a stream
# at itself moves nothing and saves a duplicate, and fails with EBADF only when there is nothing
# to duplicate.
dup_stream <- function(stream) {
  tryCatch(set_stream(stream, stream_fd[[stream]], FALSE), error = function(e) {
    if (identical(errno_of(e), EBADF)) -1L else stop(e)
  })
}

# Whether `stream` is closed. The routines raise EBADF both for a closed stream and for a closed
# descriptor handed to them; only a closed stream cannot be duplicated either. The probe's
# duplicate is closed again at once, and a probe that fails otherwise counts as open.
stream_is_closed <- function(stream) {
  copy <- tryCatch(dup_stream(stream), error = function(e) -2L)
  release(copy, stream)
  copy == -1L
}

# Points `stream` at descriptor `fd` (consumed) and returns the saved stream, -1 if the stream
# was closed: the routine refuses to save a closed stream (leaving `fd` with the caller), so the
# stream is then moved without saving.
set_stream_saving <- function(stream, fd) {
  tryCatch(set_stream(stream, fd, FALSE), error = function(e) {
    if (!identical(errno_of(e), EBADF) || !stream_is_closed(stream)) stop(e)
    set_stream(stream, fd, TRUE)
    -1L
  })
}

# Points `stream` at the file `path` and returns the saved stream, -1 if the stream was closed.
# A closed stream takes the file's descriptor when that is the lowest free number, and the
# routine says so with -1; otherwise it refuses to save the closed stream, and the file is
# reached through the stream's neighbour.
set_stream_to_file_saving <- function(stream, path) {
  tryCatch(set_stream_to_file(stream, path), error = function(e) {
    if (!identical(errno_of(e), EBADF) || !stream_is_closed(stream)) stop(e)
    other <- setdiff(names(stream_fd), stream)
    via <- dup_stream(other)
    if (via < 0L) {
      # Both are closed: stdout's file routine gets the file as descriptor 1 when 0 is open.
      if (set_stream_to_file("stdout", path) != -1L) stop(e)
      if (stream == "stderr") set_stream(stream, 1L, TRUE)
      return(-1L)
    }
    # Open the stream on a copy of its neighbour (which the copy did itself if it took the
    # stream's number), redirect it as an open stream, and drop the saved copy by pointing the
    # neighbour at it (which leaves the neighbour where it was).
    if (via != stream_fd[[stream]]) {
      tryCatch(set_stream(stream, via, TRUE), error = function(e2) {
        release(via, other)
        stop(e2)
      })
    }
    saved <- tryCatch(set_stream_to_file(stream, path), error = function(e2) {
      try(set_stream(stream, stream_fd[[stream]], TRUE), silent = TRUE)
      stop(e2)
    })
    release(saved, other)
    -1L
  })
}

# Closes `fd`, a duplicate of what `stream` refers to now, by pointing the stream at it: the only
# close the routines offer. Used on failure paths, where a second error would hide the first.
release <- function(fd, stream) {
  if (fd >= 0L) try(retrying(function() set_stream(stream, fd, TRUE)), silent = TRUE)
  invisible(NULL)
}

# Text that R has buffered belongs to where the stream pointed when it was printed. Connections
# 1 and 2 themselves: stdout() is whatever sink is active.
flush_std <- function() {
  flush(getConnection(1L))
  flush(getConnection(2L))
}

# ---- knowing which file a descriptor writes to ----

has_proc <- function() dir.exists("/proc/self/fd")

# The file behind a descriptor by /proc, where there is one: only an extra to our records.
proc_file <- function(fd) {
  if (fd < 0L || !has_proc()) return(NA_character_)
  link <- Sys.readlink(sprintf("/proc/self/fd/%d", fd))
  if (isTRUE(startsWith(link, "/"))) link else NA_character_
}

# A path with symbolic links and relative parts resolved, also for a file that does not exist.
resolve <- function(path) {
  if (file.exists(path)) return(normalizePath(path))
  # paste(), not file.path(): the latter refuses a name that is not valid in the locale.
  paste(normalizePath(dirname(path), mustWork = FALSE), basename(path), sep = "/")
}

current_file <- function(stream) {
  known <- state$current[[stream]]
  if (is.na(known)) proc_file(stream_fd[[stream]]) else known
}

saved_file <- function(record) {
  if (is.na(record$saved_file)) proc_file(record$fd) else record$saved_file
}

# ---- redirect and restore ----

# Points `stream` at `to` (a checked path or descriptor) and returns its record, or NULL with
# `drop`. A failure leaves the descriptor table and both streams as they were. Runs with
# interrupts held by the callers, so that no record is ever missing for a switch that happened.
switch_stream <- function(stream, to, drop) {
  before <- current_file(stream)
  if (is.character(to)) {
    file <- resolve(to)
    if (identical(current_file(stream), file)) return(share_self(stream, before))
    other <- setdiff(names(stream_fd), stream)
    if (identical(current_file(other), file)) return(share_stream(stream, other, FALSE, before))
    # A file a scope's ordered pipe writes to is joined through the pipe, to keep its order.
    for (pipe in state$pipes) {
      if (identical(pipe$dest_file, file)) return(redirect_into_pipe(stream, pipe, before))
    }
    for (record in rev(state$records)) {
      if (record$fd >= 0L && identical(saved_file(record), file)) {
        return(share_saved(stream, record, before))
      }
    }
    saved <- set_stream_to_file_saving(stream, to)
    return(new_record(stream, saved, before, resolve(to)))
  }
  target <- stream_fd[[stream]]
  if (to == target) return(if (!drop) share_self(stream, before))
  if (to <= 2L) return(share_stream(stream, names(stream_fd)[to], drop, before))
  if (!drop) return(new_record(stream, set_stream_saving(stream, to), before, NA_character_))
  set_stream(stream, to, TRUE)
  state$current[[stream]] <- NA_character_
  set_pipe(stream, NULL)
  NULL
}

# The stream stays where it is; a duplicate is saved so that its restore is an ordinary one.
share_self <- function(stream, before) {
  new_record(stream, dup_stream(stream), before, before, state$pipe[[stream]])
}

# Points `stream` into an ordered pipe, which copies to `pipe$dest_file`.
redirect_into_pipe <- function(stream, pipe, before = current_file(stream)) {
  saved <- set_stream_to_file_saving(stream, pipe$path)
  new_record(stream, saved, before, pipe$dest_file, pipe)
}

# `stream` joins what `other` writes to, as the shell's 2>&1: through a duplicate, since the
# routine consumes the descriptor it is given. A closed stream's number is the lowest free one,
# which the duplicate may take: the stream then refers to it already, and was closed.
share_stream <- function(stream, other, drop, before) {
  shared <- dup_stream(other)
  if (shared < 0L) fail("cannot point %s at %s: %s is closed", stream, other, other)
  target <- current_file(other)
  pipe <- state$pipe[[other]]
  if (shared != stream_fd[[stream]]) {
    saved <- tryCatch(if (drop) set_stream(stream, shared, TRUE) else set_stream_saving(stream, shared),
                      error = function(e) {
      release(shared, other)
      stop(e)
    })
  } else {
    saved <- -1L
  }
  if (!drop) return(new_record(stream, saved, before, target, pipe))
  state$current[[stream]] <- target
  set_pipe(stream, pipe)
  NULL
}

# `stream` joins the file that `record`'s saved descriptor writes to (an outer redirection's
# file, now hidden by an inner one). The routines can only duplicate a standard stream, so the
# stream takes the saved descriptor over and hands a duplicate back to `record`.
share_saved <- function(stream, record, before) {
  saved <- dup_stream(stream)
  tryCatch(set_stream(stream, record$fd, TRUE), error = function(e) {
    release(saved, stream)
    stop(e)
  })
  # The number was freed just now, so dup cannot run out of descriptors: any failure is taken
  # for a passing one and tried again.
  again <- tryCatch(retrying(function() dup_stream(stream), errnos = NULL), error = identity)
  if (inherits(again, "error")) {
    # Nothing refers to the file any more but the stream; the stream goes back, and the outer
    # redirection's saved stream is given up.
    record$fd <- -2L
    release(saved, stream)
    fail("cannot keep a descriptor for the file of an outer redirection of %s (%s)", record$stream,
         conditionMessage(again))
  }
  record$fd <- again
  new_record(stream, saved, before, saved_file(record), record$saved_pipe)
}

# Points the record's stream back. On failure the record stays active, so its saved stream can
# still be restored. dup2 between two open descriptors fails only for a moment (EINTR, EBUSY):
# it is tried again a few times first.
undo <- function(record) {
  stream <- record$stream
  if (record$fd == -2L) {
    forget(record)
    fail("the saved %s was lost when its file was shared; %s stays where it is", stream, stream)
  }
  if (record$fd == -1L) {
    # The stream was closed: pointing it at itself with `drop` closes it again; EBADF says it is
    # closed already.
    retrying(function() tryCatch(set_stream(stream, stream_fd[[stream]], TRUE), error = function(e) {
      if (!identical(errno_of(e), EBADF)) stop(e)
    }))
  } else {
    retrying(function() set_stream(stream, record$fd, TRUE))
  }
  forget(record)
  state$current[[stream]] <- record$saved_file
  set_pipe(stream, record$saved_pipe)
  invisible(NULL)
}

transient_errnos <- c(EINTR = 4L, EBUSY = 16L)
restore_tries <- 5L

retrying <- function(step, times = restore_tries, errnos = transient_errnos) {
  for (i in seq_len(times)) {
    got <- tryCatch(step(), error = identity)
    if (!inherits(got, "error")) return(got)
    if (i == times || !(is.null(errnos) || errno_of(got) %in% errnos)) stop(got)
  }
}

forget <- function(record) {
  record$active <- FALSE
  state$records[[as.character(record$id)]] <- NULL
}

# Undoes `record` and the older redirections of its stream that wait behind it (wait_behind()),
# newest first. A failure there hands over the one that failed, with those still behind it.
undo_chain <- function(record, call) {
  undo(record)
  chain <- record$chain
  record$chain <- NULL
  for (i in seq_along(chain)) {
    r <- chain[[i]]
    r$behind <- NULL
    r$chain <- chain[-seq_len(i)]
    tryCatch(undo(r), error = function(e) {
      stop(restore_condition(sprintf("could not point %s back past an earlier redirection (%s): restore it with restore_%s() on this condition's `saved`",
                                     r$stream, conditionMessage(e), r$stream), call, r, TRUE))
    })
    r$chain <- NULL
  }
  invisible(NULL)
}

# A failed restore, as an error or a warning, handing over the record's saved stream; the record
# is the user's from then on, and no scope undoes it any more.
restore_condition <- function(message, call, record, is_error) {
  record$handed_over <- TRUE
  structure(class = c("client_restore_failure", if (is_error) "error" else "warning", "condition"),
            list(message = message, call = call, saved = record$handle))
}

# What a record redirected, for messages: "stdout to /tmp/x (by redirect_stdout())".
describe_record <- function(record) {
  by <- if (is.call(record$made_by)) sprintf(" (by %s)", call_text(record$made_by)) else ""
  sprintf("%s to %s%s", record$stream, record$target, by)
}

redirect_stream <- function(stream, to, drop) {
  drop <- check_flag(drop, "drop")
  to <- check_target(to)
  if (is.character(to) && drop) {
    fail("`drop = TRUE` needs a descriptor in `to`; a file redirection always saves")
  }
  check_stack()
  call <- user_call()
  flush_std()
  # A held interrupt is left to R's next check, in the caller, once the saved stream is theirs:
  # delivered here, it would leave the stream switched with its saved stream never handed back.
  # So the hand-back is held too, and nothing is evaluated here after it.
  suspendInterrupts({
    record <- native(switch_stream(stream, to, drop), call)
    if (!is.null(record)) {
      record$made_by <- call
      record$target <- describe_target(to)
    }
    invisible(if (!is.null(record)) record$handle)
  })
}

describe_target <- function(to) {
  if (is.character(to)) encodeString(to, quote = "'") else sprintf("descriptor %d", to)
}

restore_stream <- function(stream, saved) {
  record <- record_of(saved, stream)
  # Restoring under a later redirection of the same stream would leave that one to point the
  # stream back at what this one replaced, later.
  later <- Filter(function(r) r$stream == stream && r$id > record$id, state$records)
  if (length(later)) {
    fail("%s is redirected again since, %s: undo that first (redirections are undone newest first)",
         stream, describe_record(later[[length(later)]]))
  }
  call <- user_call()
  flush_std()
  native(suspendInterrupts(undo_chain(record, call)), call)
  deliver_interrupts()
  invisible(NULL)
}

redirect_stdout <- function(to, drop = FALSE) {
  if (missing(to)) missing_target()
  redirect_stream("stdout", to, drop)
}
redirect_stderr <- function(to, drop = FALSE) {
  if (missing(to)) missing_target()
  redirect_stream("stderr", to, drop)
}
restore_stdout <- function(saved) {
  if (missing(saved)) missing_saved("stdout")
  restore_stream("stdout", saved)
}
restore_stderr <- function(saved) {
  if (missing(saved)) missing_saved("stderr")
  restore_stream("stderr", saved)
}
