\name{redirect}
\alias{redirect}
\alias{redirect_stdout}
\alias{redirect_stderr}
\alias{restore_stdout}
\alias{restore_stderr}
\alias{saved_stream}
\alias{print.saved_stream}
\title{Point Standard Output or Standard Error Elsewhere, and Back}
\description{
  \code{redirect_stdout()} and \code{redirect_stderr()} point descriptor 1
  (standard output) or descriptor 2 (standard error) at a file or at
  another open descriptor, and return the stream as it was.
  \code{restore_stdout()} and \code{restore_stderr()} point the stream back.
}
\usage{
redirect_stdout(to, drop = FALSE)
redirect_stderr(to, drop = FALSE)
restore_stdout(saved)
restore_stderr(saved)

\method{print}{saved_stream}(x, \dots)
}
\arguments{
  \item{to}{where the stream goes: a single non-empty file path, or an open
    descriptor given as a single whole number \code{>= 1}.}
  \item{drop}{\code{TRUE} to close the stream as it was instead of saving
    it, so that it cannot be restored. Only allowed when \code{to} is a
    descriptor.}
  \item{saved}{a saved stream returned by \code{redirect_stdout()} (for
    \code{restore_stdout()}) or \code{redirect_stderr()} (for
    \code{restore_stderr()}).}
  \item{x}{a saved stream.}
  \item{\dots}{ignored.}
}
\value{
  \code{redirect_stdout()} and \code{redirect_stderr()} return, invisibly
  (so that nothing is printed into the new destination), a saved stream: an
  object of class \code{"saved_stream"} that holds a duplicate of the
  descriptor as it was before the call, and prints as its descriptor number
  and whether it was restored. With \code{drop = TRUE} they return
  \code{NULL}, invisibly.

  \code{restore_stdout()} and \code{restore_stderr()} return \code{NULL},
  invisibly. The \code{print} method returns \code{x}, invisibly.
}
\details{
  The redirection happens at the level of the descriptor, so it covers
  everything written to descriptor 1 or 2 from then on: by R (\code{cat()},
  \code{print()}, \code{message()}), by compiled code, and by child
  programs started with \code{\link{system}()} or \code{\link{system2}()},
  which inherit the redirected descriptor. \code{\link{sink}()}, by
  contrast, diverts only what R itself prints.

  \strong{Files.} A path is expanded (\code{~}) and opened for writing: it
  is created if missing, with permission bits 0644 less the process's
  umask, and emptied if present. When a standard stream (the other one, or
  this one in an outer redirection) already writes to that same file, the
  file is shared instead: it is not emptied, and the streams write through
  one file position, so a single file holds all of their output in the
  order it was written. That file is recognised through
  \file{/proc/self/fd}; on a system without it the file is opened anew and
  emptied. A file redirection always saves the
  stream, so \code{drop = TRUE} is an error there.

  \strong{Descriptors.} A descriptor given in \code{to} is consumed: the
  stream takes it over and the number itself is closed. Descriptors 1 and
  2 are the exception; they are duplicated first and stay open, so
  \code{redirect_stdout(2)} sends standard output to wherever standard
  error goes, as the shell's \code{1>&2} does. Descriptor 0 (standard
  input) is refused.

  \strong{Buffered output.} R's buffered output is flushed before each
  switch, in both directions, so what R printed before the call lands where
  the stream pointed when it was printed. Output that compiled code keeps
  in buffers of its own goes wherever the descriptor points when that code
  flushes it.

  \strong{Restoring.} A saved stream can be restored once. After that its
  descriptor is closed, and the number may soon belong to another file, so
  a second restore is an error instead of a write to the wrong place. A
  saved stream is restored with the function of its own stream:
  \code{restore_stderr()} refuses one from \code{redirect_stdout()}.
  Redirections that are nested should be restored in the reverse order;
  \code{\link{with_stdout}()} and \code{\link{local_stdout}()} do that, and
  restore on error too.

  \strong{Inheritance.} The saved descriptor is an ordinary descriptor:
  child programs started while the stream is redirected inherit it too,
  unless \code{\link{disable_inheritance}()} is called after the
  redirection. A redirection, and a restore, also make the standard
  descriptor itself inheritable again if
  \code{\link{disable_inheritance}()} had marked it close-on-exec.

  \strong{Errors.} A file that cannot be opened gives an error such as
  \preformatted{Cannot open new stdout file `/no/such/dir/out.txt` (system error 2, No such file or directory) @client.cpp:<line> (kestrin_set_stdout_to_file)}
  and a descriptor that cannot be used (for example one that is not open)
  gives \samp{Cannot reroute stdout (system error 9, Bad file descriptor)}
  with the same kind of location. The stream is unchanged after either
  error, but a file that was opened has already been emptied.
}
\seealso{
  \code{\link{with_stdout}} and \code{\link{local_stdout}} for redirections
  that restore themselves; \code{\link{capture_output}} to collect both
  streams as text.
}
\examples{
f <- tempfile()
local({
  saved <- redirect_stdout(f)
  cat("printed by R\n")
  fd_write(1, "written to descriptor 1\n")
  system("echo written by a child program")
  restore_stdout(saved)
  print(saved)
})
readLines(f)

# Both streams into one file, in the order written
local({
  so <- redirect_stdout(f)
  se <- redirect_stderr(f)
  cat("to stdout\n")
  message("to stderr")
  restore_stderr(se)
  restore_stdout(so)
})
readLines(f)
unlink(f)
}
