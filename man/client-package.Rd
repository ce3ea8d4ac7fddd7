\name{client-package}
\alias{client-package}
\alias{client}
\docType{package}
\title{Capture and Redirect Output at the Descriptor Level}
\description{
  \pkg{client} captures and redirects what the R process writes to
  standard output and standard error at the level of its descriptors, so
  it gets what \code{\link{sink}()} and \code{\link{capture.output}()}
  never see: the output of compiled code and of programs started with
  \code{\link{system}()}. It sends that output to a file, returns it as
  text, or shows it in knitr documents, notebooks and GUIs. It also writes
  raw bytes to a descriptor, keeps descriptors from leaking into programs
  started later, and encodes Base64, which carries any bytes over a pipe
  as text.
}
\details{
  \strong{Descriptors and connections.} A descriptor is the number the
  operating system gives each file, pipe or terminal a process has open:
  1 is standard output and 2 standard error, and R, compiled code and
  every program R starts write through these numbers. An R connection
  (\code{\link{stdout}()}, \code{\link{file}()},
  \code{\link{textConnection}()}) is R's own object on top, which only R
  code writes through, so these functions take descriptor numbers and file
  paths, never connections: when you hold a connection to a file, close
  it and give its path (\code{summary(con)$description}); a redirection
  opens the file itself, and empties it.

  \describe{
    \item{Capturing and redirecting}{
      \code{\link{capture_output}()} runs an expression and returns its
      value with everything written to descriptors 1 and 2 while it ran.
      \code{\link{with_stdout}()} and \code{\link{with_stderr}()} send a
      stream to a file or another descriptor for the length of an
      expression, \code{\link{local_stdout}()} and
      \code{\link{local_stderr}()} until the calling function returns; all
      of them restore on error and interrupt. \code{\link{redirect_stdout}()}
      and \code{\link{redirect_stderr}()} move a stream until
      \code{\link{restore_stdout}()} or \code{\link{restore_stderr}()}
      points it back.
    }
    \item{Front ends}{
      Where R's own output does not go to the descriptors (inside
      \code{\link{sink}()}, in knitr, in a GUI that embeds R), the scoped
      functions and \code{capture_output()} route it there themselves.
      \code{\link{forward_output}()} goes the other way: it shows what
      compiled code and child programs write to the descriptors through
      R's own output, where the front end sees it.
    }
    \item{Writing bytes}{
      \code{\link{fd_write}()} hands raw bytes, or the bytes of a string, to
      one \code{write(2)} call on a descriptor and returns how many went out;
      a non-blocking descriptor that is full yields 0 instead of an error.
    }
    \item{Inheritance}{
      \code{\link{disable_inheritance}()} sets the close-on-exec flag on the
      open descriptors of the process, so that programs started afterwards do
      not inherit them; standard output and error stay theirs unless
      \code{keep_output = FALSE}.
    }
    \item{Base64}{
      \code{\link{base64_encode}()} and \code{\link{base64_decode}()} turn
      bytes into plain text and back, so that any bytes, a serialized R
      object for one, can go through a pipe or a file read line by line.
    }
  }

  Errors from the system carry the system error number and its text, and
  the place in the compiled code that raised them, for example
  \preformatted{Cannot write to fd (system error 9, Bad file descriptor) @client.cpp:<line> (kestrin_write)}

  \code{vignette("capturing-output", package = "client")} shows each of
  these at work, down to a child R process that hands its result back
  over a pipe.
}
\seealso{
  \code{\link{redirect_stdout}}, \code{\link{with_stdout}},
  \code{\link{capture_output}}, \code{\link{forward_output}},
  \code{\link{fd_write}},
  \code{\link{disable_inheritance}}, \code{\link{base64_encode}}.
}
\examples{
# Output of R code and of a child program, captured from the descriptors
res <- capture_output({
  cat("from R\n")
  system("echo from a child program")
  42
})
res

# A program's output into a log file
log <- tempfile()
with_stdout(log, system("echo into the log"))
readLines(log)
unlink(log)

# Any R object as a single line of text, and back
text <- base64_encode(serialize(list(a = 1, b = "x"), NULL))
identical(unserialize(base64_decode(text)), list(a = 1, b = "x"))
}
\keyword{package}
