\name{capture_output}
\alias{capture_output}
\title{Run Code and Capture What It Writes to Standard Output and Error}
\description{
  Runs \code{code} with standard output and standard error redirected to
  temporary files, restores both, and returns the value of \code{code}
  together with what was written to each stream.
}
\usage{
capture_output(code, raw = FALSE, merge = FALSE)
}
\arguments{
  \item{code}{the expression to run.}
  \item{raw}{\code{TRUE} to return the output as raw vectors, byte for
    byte; \code{FALSE} for strings.}
  \item{merge}{\code{TRUE} to send both streams to one file, so that
    \code{stdout} holds all the output in the order it was written.}
}
\value{
  A list with elements
  \item{value}{the value of \code{code}.}
  \item{stdout}{what was written to standard output, as a single string
    (\code{raw = FALSE}) or a raw vector (\code{raw = TRUE}). With
    \code{merge = TRUE}, what was written to both streams.}
  \item{stderr}{what was written to standard error; empty (\code{""} or
    \code{raw(0)}) with \code{merge = TRUE}.}
}
\details{
  Capture happens at the level of descriptors 1 and 2, as with
  \code{\link{redirect_stdout}()}: it collects what compiled code writes to
  those descriptors and what child programs started with
  \code{\link{system}()} write, besides what R prints. Messages signalled
  by \code{code} are captured too, before any handler further out (a knitr
  chunk, \code{\link{suppressMessages}()}) sees them.

  \strong{Order, in every front end.} Each captured text holds what was
  written in the order it was written, byte for byte: R's own output,
  compiled code writing to the descriptors, and child programs, partial
  lines included (\code{cat("a"); system("printf b"); cat("c\\n")}
  gives \code{"abc\\n"}). With \code{merge = TRUE} that holds across both
  streams. Under \command{Rscript} or R in a terminal with no sink active,
  R's output goes to descriptors 1 and 2 itself. Inside
  \code{\link{sink}()} or \code{\link{capture.output}()}, in knitr and R
  Markdown, in a Jupyter notebook, or in a GUI that embeds R and takes its
  console output through callbacks, it would miss the descriptors: there
  R's output and the descriptor go into one pipe (R's \code{\link{fifo}()}
  connection writes without buffering), and a small reader process, started
  for the scope and gone when it ends, copies the pipe to the capture file.
  A program counts as R's own when it is R's executable
  (\file{R_HOME/bin/exec/R}); any other (littler, a terminal program
  embedding R) takes the pipe, which costs a process start, about a
  millisecond, but never order. Where no process can be started, R's
  output is written to the descriptor a completed line at a time instead:
  lines stay whole and in order, but a partial R line can follow output
  written after it. C's \code{printf()} buffers its output: it lands when
  that buffer is flushed, as in any program.

  A program started in the background (\code{system("cmd &")}) that still
  holds the output when \code{code} ends keeps the pipe open: the capture
  waits up to two seconds for it and then returns what arrived.

  \strong{Errors and interrupts.} If \code{code} signals an error or is
  interrupted, both streams are restored before the condition goes on, so
  R reports the error where the caller sees it. The condition passed on is
  the same (class and message unchanged) with two fields added:
  \code{stdout} and \code{stderr}, what had been captured until then:
  \preformatted{tryCatch(capture_output(\{ cat("partial"); stop("failed") \}),
         error = function(e) e$stdout)}
  If a stream cannot be pointed back, the failure is reported as a
  condition of class \code{"client_restore_failure"} (a warning beside an
  error on its way, an error otherwise) whose field \code{saved} holds the
  saved stream, to be passed to \code{\link{restore_stdout}()} later.

  The output goes to temporary files (through the reader's pipe where the
  scope needs one), never into a pipe that this process reads: a pipe holds
  only a limited amount, and code that writes more than that would block
  for good with nobody reading. The files are removed, and the reader is
  gone, on every way out, interrupts included.

  \strong{Nesting.} Scopes and redirections are undone newest first,
  whatever way the code is left: a redirection that \code{code} opened with
  \code{\link{redirect_stdout}()} and left open, or a
  \code{\link{local_stdout}()} bound to a frame outside, is undone first,
  with a warning naming it, and its saved stream counts as restored.

  In text mode NUL bytes cannot be part of a string: they are dropped from
  the text with a warning. Use \code{raw = TRUE} to keep every byte. Text
  longer than a string can hold (2^31 - 1 bytes) is an error of class
  \code{"client_output_too_long"} that carries the value and the raw
  output as \code{$value}, \code{$stdout} and \code{$stderr}.
  The text is returned as it was written, without any encoding marked or
  converted.

  Warnings are only signalled while \code{code} runs; R usually prints them
  later, at top level, after the streams are restored.

  \strong{Name.} The \pkg{testthat} package has a function of the same
  name that returns a single string. Where both packages are attached, the
  one attached last masks the other; call \code{client::capture_output()}
  or \code{testthat::capture_output()} to say which.
}
\seealso{
  \code{\link{with_stdout}} to send a stream to a file of your choice,
  \code{\link{forward_output}} to show descriptor output in a front end,
  \code{\link{redirect_stdout}} for the redirection itself.
}
\examples{
res <- capture_output({
  cat("to standard output\n")
  message("to standard error")
  system("echo from a child program")
  "the value"
})
res$value
res$stdout
res$stderr

# Both streams in one, in the order written
capture_output({
  cat("first\n")
  message("second")
  cat("third\n")
}, merge = TRUE)$stdout

# Every byte, NUL included
capture_output(fd_write(1, as.raw(0:3)), raw = TRUE)$stdout

# What was written before an error
tryCatch(capture_output({
  cat("so far\n")
  stop("failed")
}), error = function(e) e$stdout)
}
