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
  umask, and emptied if present. The name reaches the system as the bytes
  R holds for it, also where a byte is not valid in the locale; only a name
  R marked as UTF-8 or Latin-1 is translated to the native encoding.

  When one of this package's redirections still writes to that same file,
  through standard output, standard error, or a saved stream hidden by a
  later redirection, the file is shared instead: it is not emptied, and all
  of them write through one file position, so a single file holds their
  output in the order it was written. The package recognises the file from
  its own records, by its resolved path (symbolic links and relative names
  resolved), without \file{/proc}; where \file{/proc} exists it also finds
  a standard stream that pointed at the file before (a shell's
  \code{>}). A second hard link to the same file is a different name that
  cannot be told apart this way: it is opened anew and emptied. A file
  redirection always saves the stream, so \code{drop = TRUE} is an error
  there.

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
  \code{restore_stderr()} refuses one from \code{redirect_stdout()}. Its
  fields \code{fd}, \code{stream} and \code{restored} can be read but not
  changed, and a copy or an object made up to look like one is refused.
  Redirections are restored newest first: restoring one while a later
  redirection of the same stream is still active is refused, with a message
  naming the later one. \code{\link{with_stdout}()},
  \code{\link{local_stdout}()} and \code{\link{capture_output}()} restore in
  that order, on error too, and undo a redirection left open inside them.
  Pointing a stream back is tried again a few times when it fails for a
  moment (\code{EINTR}, \code{EBUSY}). A redirection and its bookkeeping, and a restore,
  happen with interrupts held, so an interrupt never separates them.

  \strong{A closed stream.} If the stream was closed when it was redirected
  (a daemon started with \code{1>&-}), the saved stream records that
  (it prints as \code{closed when redirected}), and restoring it closes the
  stream again, so that later output does not land in the file.

  \strong{Interactive use.} After \code{redirect_stdout(file)} at the
  console, R's prompt and the echo of what you type go to the file as well,
  since they are written to standard output. At the console use
  \code{\link{with_stdout}()}, which restores the stream before the next
  prompt.

  \strong{R's own output.} The redirection changes the descriptor. R's own
  output follows it where R writes to the descriptors: R run as its own
  program (a terminal, \command{Rscript}) with no sink active. Inside
  \code{\link{sink}()}, in knitr, or in a GUI that embeds R, R's output
  goes to the sink or the GUI as before; \code{\link{with_stdout}()} and
  \code{\link{capture_output}()} route it to the descriptor there, in the
  order it was written.

  \strong{What \code{to} takes.} A file path, or a descriptor number: a
  plain number without class or attributes. An R connection is a number
  too, but not a descriptor, and is refused: give its file's path instead.

  \strong{Inheritance.} The saved descriptor is an ordinary descriptor:
  child programs started while the stream is redirected inherit it too,
  unless \code{\link{disable_inheritance}()} is called after the
  redirection. A program that outlives the redirection then keeps the
  earlier stream open: if that is a pipe, the process reading it waits for
  end-of-file until the program ends. Measured: a shell reading an
  \command{Rscript}'s output through a pipe got the result after 4.4 s
  instead of 0.4 s, because the script had started \command{sleep 4} in the
  background while its stdout was redirected. A
  redirection, and a restore, also make the standard descriptor itself
  inheritable again if \code{\link{disable_inheritance}()} had marked it
  close-on-exec.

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
  fd_write(1, "written to descriptor 1\n")
  system("echo written by a child program")
  # R's own output follows in a terminal; in knitr or a notebook it stays
  # there (with_stdout() takes it along everywhere)
  cat("printed by R\n")
  restore_stdout(saved)
  print(saved)
})
readLines(f)

# Both streams into one file, in the order written
local({
  so <- redirect_stdout(f)
  se <- redirect_stderr(f)
  system("echo to stdout; echo to stderr >&2; echo to stdout again")
  restore_stderr(se)
  restore_stdout(so)
})
readLines(f)
unlink(f)
}
