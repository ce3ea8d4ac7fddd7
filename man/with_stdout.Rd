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
  returns, and also when either ends with an error or another jump.

  Redirections nest: an inner one is undone before the outer one, so each
  level sees its own target again once the levels inside it are done. Two
  \code{local_stdout()} calls in one function are restored in reverse order
  when it returns.

  \code{local_stdout()} and \code{local_stderr()} need the environment of a
  running function: at top level, or with any environment that is not the
  frame of a function being evaluated, there is no function exit to restore
  at, and the call is an error (use \code{\link{redirect_stdout}()} and
  \code{\link{restore_stdout}()} there).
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
