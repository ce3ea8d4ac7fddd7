# ---- capture_output() and forward_output() ----
# Both send descriptors 1 and 2 to temporary files for the length of the code: a capture returns
# what arrived, forwarding hands it to R's own output as it goes. Files, not pipes read by this
# process: a pipe read by the process that fills it blocks for good once it is full.

capture_output <- function(code, raw = FALSE, merge = FALSE) {
  if (missing(code)) missing_code()
  raw <- check_flag(raw, "raw")
  merge <- check_flag(merge, "merge")
  check_stack()
  flush_std()
  res <- suspendInterrupts(run_scope(sys.call(), "capture", function(scope) {
    scope$raw <- raw
    scope$out <- tempfile("stdout-")
    scope$files <- scope$out
    native(scope_redirect(scope, "stdout", scope$out), scope$call)
    if (merge) {
      # stdout's way first, which stderr then joins: one order for both.
      route_r_output(scope, "stdout")
      native(scope_redirect(scope, "stderr", 1L), scope$call)
      route_r_output(scope, "stderr")
    } else {
      scope$err <- tempfile("stderr-")
      scope$files <- c(scope$files, scope$err)
      native(scope_redirect(scope, "stderr", scope$err), scope$call)
      route_r_output(scope, c("stdout", "stderr"))
    }
  }, code))
  deliver_interrupts()
  captured <- res$captured
  if (!raw) captured <- captured_text(captured, res$value, sys.call())
  list(value = res$value, stdout = captured$stdout, stderr = captured$stderr)
}

# What the scope's files received, as raw vectors (empty for a stream not captured).
read_captured <- function(scope) {
  read <- function(path) if (is.null(path)) raw(0L) else read_from(path, 0)
  list(stdout = read(scope$out), stderr = read(scope$err))
}

# The longest string R makes; a variable so that tests can lower it.
text_limit <- .Machine$integer.max

# Captured bytes as strings. Past the longest string R can make, an error that keeps the value
# and the bytes on the condition, so that neither is lost.
captured_text <- function(captured, value, call) {
  long <- too_long(captured)
  if (any(long)) {
    stop(structure(class = c("client_output_too_long", "error", "condition"), list(
      message = sprintf("the captured %s holds %s bytes, more than a string can (%s): use `raw = TRUE`; the value and the raw output are on this condition as `$value`, `$stdout` and `$stderr`",
                        paste(names(captured)[long], collapse = " and "),
                        format(max(vapply(captured, length, 0)), big.mark = ","),
                        format(text_limit, big.mark = ",")),
      call = call, value = value, stdout = captured$stdout, stderr = captured$stderr)))
  }
  lapply(captured, bytes_as, raw = FALSE)
}

too_long <- function(captured) vapply(captured, length, 0) > text_limit

bytes_as <- function(bytes, raw) {
  if (raw) return(bytes)
  # grepRaw() looks for the byte without a logical vector as long as the text.
  if (length(grepRaw(as.raw(0L), bytes, fixed = TRUE))) {
    warning("captured output holds NUL bytes, dropped from the text; use `raw = TRUE` to keep them",
            call. = FALSE)
    bytes <- bytes[bytes != as.raw(0L)]
  }
  rawToChar(bytes)
}

# What was added to `path` since `offset` bytes. Interrupts are held so that none can leave the
# connection open: the close runs in a frame inside the held region.
read_from <- function(path, offset) suspendInterrupts(read_bytes(path, offset))

read_bytes <- function(path, offset) {
  size <- file.size(path)
  if (is.na(size) || size <= offset) return(raw(0L))
  con <- file(path, open = "rb")
  on.exit(close(con))
  if (offset > 0) seek(con, offset)
  readBin(con, "raw", size - offset)
}

forward_output <- function(code) {
  if (missing(code)) missing_code()
  check_stack()
  reaches <- r_output_reaches_fd()
  flush_std()
  res <- suspendInterrupts(run_scope(sys.call(), "forward", function(scope) open_forward(scope, reaches), code))
  deliver_interrupts()
  if (res$visible) res$value else invisible(res$value)
}

# Descriptors 1 and 2 go to files, handed on at every message, at every line of R's own output,
# and at the end. Text goes where R's own output for the stream goes: through R, or, where that
# is the descriptor itself (now pointing at the file), straight to the stream as it was.
open_forward <- function(scope, reaches) {
  scope$forward <- list()
  # R's output is the descriptors: what they receive is already where R's output goes. The
  # scope is still one, which undoes what the code leaves open.
  if (all(reaches)) return(invisible(NULL))
  for (stream in names(stream_fd)) {
    path <- tempfile(sprintf("%s-", stream))
    scope$files <- c(scope$files, path)
    record <- native(scope_redirect(scope, stream, path), scope$call)
    scope$forward[[stream]] <- list2env(list(path = path, offset = 0, record = record))
  }
  # R's output now, before the line sink below takes it.
  outer <- stdout()
  scope$print <- function(stream, bytes) {
    f <- scope$forward[[stream]]
    if (reaches[[stream]] || console_learned(stream)) return(write_saved(f, bytes))
    text <- bytes_as(bytes, FALSE)
    if (stream == "stdout") writeLines(text, outer, sep = "", useBytes = TRUE) else
      cat(text, file = stderr())
    on_console <- if (stream == "stdout") as.integer(outer) == 1L else
      sink.number(type = "message") == 2L
    if (on_console) {
      # A console that is the descriptor may hold the text in C's buffer.
      flush_std()
      learn_console(f, stream, bytes)
    }
  }
  scope$print_stdout <- function(bytes) scope$print("stdout", bytes)
  scope$print_stderr <- function(bytes) scope$print("stderr", bytes)
  on_close(scope, function() forward_pending(scope))
  # Each line of R's own output: first what the descriptors received before it, on both streams.
  sk <- open_line_sink(function(text) {
    forward_pending(scope)
    scope$print("stdout", charToRaw(text))
  })
  on_close(scope, function() close_line_sink(sk))
}

write_saved <- function(f, bytes) if (f$record$fd >= 0L) write_all(f$record$fd, bytes)

# R's console was taken for callbacks, but text just written there came back on the descriptor
# (a terminal R started by another program, say): it is the descriptor after all. The text goes
# on to the stream as it was, and from now on R's output for the stream counts as reaching it.
learn_console <- function(f, stream, bytes) {
  came <- read_from(f$path, f$offset)
  if (!length(bytes) || !identical(came, bytes)) return(invisible(FALSE))
  f$offset <- f$offset + length(came)
  write_saved(f, came)
  state$console_learned[[stream]] <- TRUE
  invisible(TRUE)
}

console_learned <- function(stream) isTRUE(state$console_learned[[stream]])

# Hands what arrived on the descriptors since the last time to R: stdout's text as output,
# stderr's as a message, which handlers further out may take (a knitr chunk shows it). A handler
# further out may write to the descriptor itself meanwhile (a capture around this call, writing
# the message to stderr): that goes on to the stream as it was, not back into the next round.
forward_pending <- function(scope) {
  flush_std()
  for (stream in names(scope$forward)) {
    f <- scope$forward[[stream]]
    bytes <- read_from(f$path, f$offset)
    if (!length(bytes)) next
    f$offset <- f$offset + length(bytes)
    if (stream == "stdout") {
      scope$print_stdout(bytes)
    } else {
      withRestarts({
        signalCondition(simpleMessage(bytes_as(bytes, FALSE), scope$call))
        scope$print_stderr(bytes)
      }, muffleMessage = function() NULL)
    }
  }
  flush_std()
  for (f in scope$forward) {
    written <- read_from(f$path, f$offset)
    f$offset <- f$offset + length(written)
    if (length(written) && f$record$fd >= 0L) write_all(f$record$fd, written)
  }
}
