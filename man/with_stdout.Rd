\name{with_stdout}
\alias{with_stdout}
\alias{with_stderr}
\alias{local_stdout}
\alias{local_stderr}
\title{Redirect a Standard Stream for an Expression or a Function Call}
\description{
  \code{with_stdout()} and \code{with_stderr()} redirect standard output or
  standard error while \code{code} runs, then restore it.
  \code{local_stdout()} and \code{local_stderr()} redirect it until the
  function that called them returns.
}
\usage{
with_stdout(to, code)
with_stderr(to, code)
local_stdout(to, .local_envir = parent.frame())
local_stderr(to, .local_envir = parent.frame())
}
\arguments{
  \item{to}{where the stream goes: a file path or a descriptor, as for
    \code{\link{redirect_stdout}()}.}
  \item{code}{the expression to run with the stream redirected.}
  \item{.local_envir}{the environment of the running function whose exit
    restores the stream; by default the caller's.}
}
\value{
  \code{with_stdout()} and \code{with_stderr()} return the value of
  \code{code}. \code{local_stdout()} and \code{local_stderr()} return
  \code{NULL}, invisibly.
}
\details{
  These follow the \code{with_*()} and \code{local_*()} convention of the
  \pkg{withr} package. The redirection is the one of
  \code{\link{redirect_stdout}()}: everything written to the descriptor,
  by R, by compiled code and by child programs, goes to \code{to}. The
  stream is always restored: when \code{code} finishes, when the function
  returns, and also when either ends with an error, an interrupt or another
  jump. The switch and the bookkeeping that undoes it happen with
  interrupts held, and so does the restore, so a Ctrl-C at any moment
  never leaves the stream redirected.

  \strong{Errors.} An error or an interrupt that leaves \code{code} finds
  the stream already restored: R prints the error where the caller sees it,
  not into \code{to}. Errors and warnings raised directly by \code{code}
  name the \code{with_*()} call. If the stream cannot be pointed back, the
  failure is reported as a condition of class
  \code{"client_restore_failure"}, a warning when another error is on its
  way (which then goes on unchanged), an error otherwise; its field
  \code{saved} holds the saved stream, which
  \code{\link{restore_stdout}()} can still restore.

  \strong{Nesting.} Redirections nest: an inner one is undone before the
  outer one, so each level sees its own target again once the levels inside
  it are done. Two \code{local_stdout()} calls in one function are restored
  in reverse order when it returns. A file that an outer level writes to is
  shared by an inner level naming it (see \code{\link{redirect_stdout}}).
  Scopes and bare redirections form one stack, undone newest first however
  the code is left (a value, an error, a warning made an error, an
  interrupt, \code{return()}, \code{break}, \code{callCC()}): when code
  inside \code{with_stdout()} fails, a \code{local_stdout()} opened inside
  it is undone first. A redirection that \code{code} opened with
  \code{\link{redirect_stdout}()} and left open is undone too, with a warning
  naming it; its saved stream then counts as restored, and restoring it
  later is refused with a message saying which scope undid it.

  \strong{Front ends.} The file holds everything written to the stream in
  the order it was written, byte for byte, in every front end. Where R's
  own output does not reach the descriptors (inside \code{\link{sink}()},
  in knitr, R Markdown or a Jupyter notebook, in a GUI that embeds R), R's
  output and the descriptor write into one pipe, which a reader process,
  started for the scope and gone when it ends, copies to \code{to} as it
  comes (see \code{\link{capture_output}} for the details and the one limit
  of a process that cannot be started). \code{with_stderr()} leaves a
  message that \code{code} signals to handlers further out first (a knitr
  chunk and \code{\link{suppressMessages}()} take it); one that reaches R's
  printing goes to \code{to}. Both streams into one file keep one order.

  \strong{Where \code{local_*()} works.} \code{local_stdout()} and
  \code{local_stderr()} need the environment of a running function call:
  its exit is what restores the stream. At top level, in a file run by
  \code{\link{source}()}, in a knitr chunk or a test file, or in an
  environment evaluated with \code{\link{eval}()} or
  \code{\link{local}()}, each expression is evaluated on its own and
  nothing would keep the redirection past it, so the call is an error
  there. Use \code{with_stdout()}, or \code{\link{redirect_stdout}()} and
  \code{\link{restore_stdout}()}.

  \strong{Interactive use.} Redirected, the console's prompt and echo go to
  \code{to} too (they are written to standard output). At the console,
  \code{with_stdout()} is the convenient form.
}
\seealso{
  \code{\link{redirect_stdout}} for the redirection itself,
  \code{\link{capture_output}} to collect both streams as text.
}
\examples{
f <- tempfile()

# For one expression; its value is returned
with_stdout(f, {
  cat("printed by R\n")
  system("echo written by a child program")
  1 + 1
})
readLines(f)

# Until the function returns
quietly <- function() {
  local_stdout(f)
  cat("not on the console\n")
  "done"
}
quietly()
readLines(f)

# Restored on error too
try(with_stdout(f, stop("failed while redirected")))
cat("standard output is back\n")
unlink(f)
}
