# ---- how R's own output reaches a scope's descriptors, in order ----
# A terminal R writes its output to descriptors 1 and 2, and redirecting them moves everything, in
# the order it was written. Elsewhere (a sink, knitr, a notebook, a GUI's console callbacks) R's
# output never reaches them, and a scope has to bring it there itself, in order with what compiled
# code and child programs write to the descriptors meanwhile. Two ways:
#
# - An ordered pipe: the stream's descriptor and an R connection write into one FIFO, whose
#   reader process copies it to where the stream pointed before. Every write(2), R's own included
#   (fifo() connections do not buffer), lands in the pipe in the order it was made: byte order.
#   The reader, not R, drains the pipe, so a writer never waits on R: no deadlock.
# - A line sink: R's output goes to a text connection whose variable is an active binding, called
#   with each completed line, which is then written on at once: line order, in this process. It
#   serves forward_output(), which must hand R's lines to the front end as they come, and scopes
#   where no reader process can be started.
#
# This file is the only one that knows how R's output is routed; the scopes call route_r_output()
# and forward through open_line_sink().

# Where R's own output goes now: TRUE where it already reaches the stream's descriptor, and so
# whatever the descriptor leads to: straight (R's console is the descriptor and no sink is
# active), or through the ordered pipe that the descriptor leads into.
r_output_reaches_fd <- function() {
  console <- console_is_fd()
  out <- state$pipe$stdout
  err <- state$pipe$stderr
  c(stdout = ((console || console_learned("stdout")) && sink.number() == 0L) ||
      (!is.null(out) && identical(as.integer(stdout()), out$number)),
    stderr = ((console || console_learned("stderr")) && sink.number(type = "message") == 2L) ||
      (!is.null(err) && identical(sink.number(type = "message"), err$number)))
}

# Whether R's console is descriptors 1 and 2, as it is when R runs as its own program (R,
# Rscript); a program that embeds R takes the console through callbacks instead, and there is no
# way to ask R which. Decided once. A wrong FALSE costs a reader process, never order; forwarding
# finds out when text it writes to the console comes back on the descriptor (learn_console()).
console_is_fd <- function() {
  if (is.null(state$console_fd)) {
    exe <- commandArgs()[1L]
    exec <- normalizePath(file.path(R.home("bin"), "exec"), mustWork = FALSE)
    state$console_fd <- .Platform$GUI %in% c("X11", "unknown", "none") && !is.na(exe) &&
      basename(exe) == "R" && startsWith(normalizePath(exe, mustWork = FALSE), exec)
  }
  state$console_fd
}

# Brings R's own output for `streams` to the descriptors the scope just redirected, in order:
# nothing to do where it reaches them; into the pipe a descriptor leads into (merged stderr, or a
# file an outer scope's pipe writes); else through new pipes, one reader for them all.
route_r_output <- function(scope, streams) {
  reaches <- r_output_reaches_fd()
  streams <- streams[!reaches[streams]]
  fresh <- streams[vapply(streams, function(s) is.null(state$pipe[[s]]), NA)]
  if (length(fresh) && !open_pipes(scope, fresh)) {
    # No reader could be started: R's lines are written to the descriptors one by one.
    for (stream in fresh) route_lines(scope, stream)
    streams <- setdiff(streams, fresh)
  }
  for (stream in streams) sink_into(scope, stream, state$pipe[[stream]])
}

# R's output for `stream` to the connection of `pipe`.
sink_into <- function(scope, stream, pipe) on_close(scope, push_sink(pipe$con, sink_type(stream)))

sink_type <- function(stream) if (stream == "stdout") "output" else "message"

# Sinks R's output of `type` into `con`, and returns what undoes it: for output, the sinks from
# this one up end (those the code opened later and left open included); the message sink has no
# stack, so the one before is put back.
push_sink <- function(con, type) {
  if (type == "output") {
    sink(con)
    depth <- sink.number()
    function() pop_sinks(depth)
  } else {
    previous <- sink.number(type = "message")
    sink(con, type = "message")
    function() set_message_sink(previous)
  }
}

# Ends the sinks from `depth` up, those opened later and left open by the code included.
pop_sinks <- function(depth) while (sink.number() >= depth) sink()

set_message_sink <- function(number) {
  if (number == 2L) sink(type = "message") else sink(getConnection(number), type = "message")
}

# ---- ordered pipes ----
# A pipe is a FIFO in a directory of the scope's own, with `con`, R's connection writing into it,
# and `number`, that connection's number. The reader is started before any descriptor of ours is
# open on the FIFO: it never holds a write end, so it sees the end of its input once the scope
# lets go of its own. It ignores SIGINT (a terminal's Ctrl-C reaches the whole process group) and
# drains to /dev/null if its destination fails, so that writers are never stopped by SIGPIPE.
reader_script <- paste(
  "trap '' INT HUP",
  # A subshell a stream, which opens its FIFO (the scope may connect to them in any order) and
  # says when it has copied all: its pid, then done.<stream>, in the directory given.
  'if [ "$2" = 1 ]; then',
  '  { exec 3<"$1/stdout" && { cat <&3 || cat <&3 >/dev/null; } && : >"$1/done.stdout"; } &',
  '  echo $! >"$1/pid.stdout"',
  "fi",
  'if [ "$3" = 1 ]; then',
  '  { exec 4<"$1/stderr" && { cat <&4 >&2 || cat <&4 >/dev/null; } && : >"$1/done.stderr"; } &',
  '  echo $! >"$1/pid.stderr"',
  "fi", sep = "\n")

# How long a scope waits for its reader to connect, and at its end for the reader to copy the
# rest: a program started in the background that still holds the stream keeps the pipe open,
# and its later output then goes on to the destination without the scope waiting for it.
reader_wait <- c(connect = 10, finish = 2)

# Opens a pipe for each of `streams`, all copied by one reader: the reader writes a stream's pipe
# to its own descriptor of that stream, which is where the stream points now. FALSE when no reader
# could be started (nothing is left open then).
open_pipes <- function(scope, streams) {
  dir <- tempfile("pipes-")
  if (!dir.create(dir)) return(FALSE)
  scope$files <- c(scope$files, dir)
  paths <- setNames(file.path(dir, streams), streams)
  # fifo() makes the FIFO when opened to write; read-write, it does not wait for a reader.
  for (p in paths) close(fifo(p, "w+", blocking = FALSE))
  has <- as.integer(c("stdout", "stderr") %in% streams)
  reader <- list2env(list(dir = dir, paths = paths, connected = character(), started = FALSE))
  # Registered before the reader starts, so that it is ended on every way out from here.
  on_close(scope, function() finish_reader(reader))
  status <- system(paste("sh -c", shQuote(reader_script), "client-reader", shQuote(dir),
                         has[1L], has[2L], "</dev/null &"))
  if (!identical(status, 0L)) return(FALSE)
  reader$started <- TRUE
  # Each probe is held until the scope's own write ends are open: a reader whose last writer
  # goes sees the end of its input, and would be gone before they open.
  probes <- list()
  on_close(scope, function() for (p in probes) try(close(p), silent = TRUE))
  connected <- poll(function() {
    for (stream in setdiff(streams, reader$connected)) {
      probe <- probe_fifo(paths[[stream]])
      if (!is.null(probe)) {
        probes[[stream]] <<- probe
        reader$connected <- c(reader$connected, stream)
      }
    }
    length(reader$connected) == length(streams)
  }, reader_wait[["connect"]])
  if (!connected) return(FALSE)
  for (stream in streams) pipe_stream(scope, stream, paths[[stream]])
  for (stream in streams) close(probes[[stream]])
  probes <- list()
  TRUE
}

# Points `stream` into the FIFO at `path`, whose reader copies it to where the stream points
# now, and opens R's connection into it.
pipe_stream <- function(scope, stream, path) {
  pipe <- list2env(list(path = path, stream = stream, dest_file = current_file(stream)))
  state$pipes[[path]] <- pipe
  on_close(scope, function() state$pipes[[path]] <- NULL)
  scope_adopt(scope, redirect_into_pipe(stream, pipe))
  pipe$con <- fifo(path, "w", blocking = TRUE)
  pipe$number <- as.integer(pipe$con)
  on_close(scope, function() close(pipe$con))
}

# Waits until the reader has `path` open, by opening it to write without blocking, which fails
# while no reader has it open. Returns that write end (NULL if the wait ran out), for the caller
# to close.
connect <- function(path, wait) {
  con <- NULL
  poll(function() !is.null(con <<- probe_fifo(path)), wait)
  con
}

probe_fifo <- function(path) {
  tryCatch(suppressWarnings(fifo(path, "w", blocking = FALSE)), error = function(e) NULL)
}

# Ends the reader once the scope has let go of the pipes: the reader sees the end of its input
# and copies the rest. A reader that never connected is stopped: a FIFO it has not opened yet is
# removed first, and the one it waits on is opened and closed.
finish_reader <- function(reader) {
  if (!reader$started) return(invisible(NULL))
  done <- file.path(reader$dir, paste0("done.", reader$connected))
  poll(function() all(file.exists(done)), reader_wait[["finish"]])
  # Nothing was written to a FIFO never connected to: a subshell waiting on it is let go, one
  # that has not reached it finds it gone, and either way it is stopped.
  for (stream in setdiff(names(reader$paths), reader$connected)) {
    probe <- connect(reader$paths[[stream]], 0.05)
    if (!is.null(probe)) {
      close(probe)
      next
    }
    unlink(reader$paths[[stream]])
    pid <- suppressWarnings(as.integer(readLines(file.path(reader$dir, paste0("pid.", stream)),
                                                 warn = FALSE)))
    if (length(pid) == 1L && !is.na(pid)) tools::pskill(pid, tools::SIGTERM)
  }
  invisible(NULL)
}

# Calls `ready()` until it is TRUE or `wait` seconds have passed; whether it became TRUE. It
# spins rather than sleeps: Sys.sleep() delivers an interrupt even where interrupts are held,
# and this runs in the held steps that open and close a scope. The waits are short but for a
# reader held up by a program still writing in the background.
poll <- function(ready, wait) {
  start <- proc.time()[[3L]]
  repeat {
    for (i in 1:20) if (ready()) return(TRUE)
    if (proc.time()[[3L]] - start > wait) return(FALSE)
  }
}

# ---- line sinks ----

# Scopes whose R output cannot reach the descriptor through a pipe write it there a line at a time.
route_lines <- function(scope, stream) {
  fd <- stream_fd[[stream]]
  sk <- open_line_sink(function(text) write_all(fd, charToRaw(text)), sink_type(stream))
  on_close(scope, function() close_line_sink(sk))
}

# A sink (of `type`) that calls `emit(text)` with R's output a completed line at a time, and with
# an unfinished last line when it is closed. The text connection behind it keeps every line in a
# vector that it copies whole for each new one; it is renewed every so many lines, so that a long
# output costs linear time.
open_line_sink <- function(emit, type = "output") {
  sk <- new.env(parent = emptyenv())
  sk$emit <- emit
  sk$type <- type
  sk$old <- list() # connections renewed, to be closed once a later line has come
  sk$current <- new_line_con(sk)
  sk$unsink <- push_sink(sk$current$con, type)
  sk
}

new_line_con <- function(sk) {
  lc <- new.env(parent = emptyenv())
  lc$seen <- 0L
  lc$closing <- FALSE
  # Called inside R's printing: nothing may jump out of it, or the connection is left half
  # updated. Interrupts are held from here on, errors are dropped in line_arrived().
  makeActiveBinding("lines", function(value) {
    if (missing(value)) return(lc$value)
    # The connection holds this vector only through us: keep it referenced.
    lc$value <- value
    suspendInterrupts(line_arrived(sk, lc, value))
  }, lc)
  # Called in `lc`, whose binding it then writes: local = TRUE takes the caller's frame.
  lc$con <- eval(as.call(list(textConnection, "lines", "w", local = TRUE)), lc)
  lc$number <- as.integer(lc$con)
  lc
}

renew_after <- 1000L

line_arrived <- function(sk, lc, value) tryCatch({
  n <- length(value)
  if (n <= lc$seen) return(invisible(NULL))
  new <- value[(lc$seen + 1L):n]
  lc$seen <- n
  # A line whose handing on was cut short shows up as NA; it cannot be had back.
  new <- new[!is.na(new)]
  # Lines still in a connection that was renewed come first: close it, which hands them over.
  if (!lc$closing && identical(lc, sk$current)) close_old_lines(sk)
  if (length(new)) {
    ends <- if (lc$closing) c(rep("\n", length(new) - 1L), "") else "\n"
    sk$emit(paste0(new, ends, collapse = ""))
  }
  if (n >= renew_after && identical(lc, sk$current) && !lc$closing) renew_line_con(sk)
  invisible(NULL)
}, error = function(e) NULL)

renew_line_con <- function(sk) {
  if (sk$type == "output") {
    # Only when it is the active sink: a sink the code opened on top stays as it is.
    if (!identical(as.integer(stdout()), sk$current$number)) return()
    sink()
    sk$old[[length(sk$old) + 1L]] <- sk$current
    sk$current <- new_line_con(sk)
    sink(sk$current$con)
  } else {
    if (!identical(sink.number(type = "message"), sk$current$number)) return()
    sk$old[[length(sk$old) + 1L]] <- sk$current
    sk$current <- new_line_con(sk)
    sink(sk$current$con, type = "message")
  }
}

close_old_lines <- function(sk) {
  while (length(sk$old)) {
    lc <- sk$old[[1L]]
    sk$old[[1L]] <- NULL
    close_line_con(lc)
  }
}

close_line_con <- function(lc) {
  lc$closing <- TRUE
  close(lc$con)
}

close_line_sink <- function(sk) {
  sk$unsink()
  close_old_lines(sk)
  close_line_con(sk$current)
}
