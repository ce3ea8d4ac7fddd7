\name{disable_inheritance}
\alias{disable_inheritance}
\title{Keep Open Descriptors from Programs Started Later}
\description{
  Sets the close-on-exec flag on the open descriptors of the process, so
  that programs started afterwards (with \code{\link{system}()},
  \code{\link{system2}()}, \code{\link{pipe}()} and the like) do not
  inherit them. Standard output and error are left to those programs
  unless \code{keep_output = FALSE}.
}
\usage{
disable_inheritance(keep_output = TRUE)
}
\arguments{
  \item{keep_output}{\code{TRUE} (the default) to leave standard output and
    error (descriptors 1 and 2) to programs started afterwards, so that
    what they print still appears and \code{?topic} still shows its page;
    \code{FALSE} to flag them like every other descriptor.}
}
\value{
  \code{NULL}, invisibly. With \code{keep_output = TRUE} it first makes a
  copy of standard output and of standard error; when no descriptor is
  free for them it signals an error before anything is flagged, and leaves
  no copy open. Should a copy then fail to take its stream's place twice in
  a row (the system reports that only for a call interrupted or racing
  another thread), it warns, naming the copy's descriptor, which is left
  open, and the stream keeps the flag. A closed stream is left as it is.
}
\details{
  Descriptors are found by a scan upward from 0. Descriptors 0 to 15 are
  always tried, open or not. From 16 on, the scan stops at the first
  descriptor that is not open: open descriptors beyond such a gap keep
  their flags and are still inherited. Call it early, before descriptors
  are opened high above a gap. It affects only the descriptors open at the
  time of the call; files and connections opened later are inherited as
  usual, so call it again after opening them if needed. Calling it twice
  changes nothing the second time.

  The flag acts when a program is executed, not when the process forks. R
  processes forked with \code{parallel::mcparallel()} or
  \code{parallel::mclapply()} still share every descriptor, but they copy
  the flags, so programs that they start inherit none of the flagged
  descriptors.

  \strong{Standard output and error.} The scan flags descriptors 1 and 2
  too. With \code{keep_output = TRUE} each is then pointed at what it
  already refers to, through a copy of itself, which clears its flag:
  output goes where it went before, and a program started afterwards
  writes there as well (\code{system("echo hi")} prints \samp{hi} and
  returns 0). With \code{keep_output = FALSE} a program started afterwards
  runs with both closed: what it prints is lost, and it may fail because of
  that (\code{system("echo hi")} prints nothing and returns a nonzero
  status), and the text pager behind \code{?topic} shows nothing. That is
  what a process wants when its parent reads its output until end of file:
  a program that it starts and that outlives it cannot then hold the
  parent's pipe open. Launchers that point a stream somewhere new, such as
  \code{system(intern = TRUE)}, which reads the program's standard output
  through a pipe, still give the program that one stream. A later
  redirection or restore with this package clears the flag on the stream
  it points.

  \strong{Standard input} (descriptor 0) keeps the flag whatever
  \code{keep_output} says: this package points only descriptors 1 and 2,
  so its flag cannot be cleared the same way. A program started afterwards runs with
  its standard input closed. One that reads it gets an error (\code{EBADF})
  where it would have read input or an end of file, and the first file such
  a program opens becomes its descriptor 0. Give a program its input
  explicitly: \code{system(cmd, input = text)},
  \code{system2(cmd, stdin = path)}, or \samp{< /dev/null} in the shell
  command. Programs that talk to the terminal directly, as text pagers do,
  are not affected.
}
\seealso{
  \code{\link{redirect_stdout}}, whose saved descriptor is an ordinary,
  inheritable descriptor until this function flags it.
}
\examples{
# disable_inheritance() changes the process it runs in, so this example runs
# it in a child R, whose output comes back as text.
child <- quote({
  library(client, lib.loc = commandArgs(TRUE))
  # Which of descriptors 3 to 9 a program started now finds open
  open_in_program <- function() {
    fds <- system(
      "for fd in 3 4 5 6 7 8 9; do (: <&$fd) 2>/dev/null && echo $fd; done; true",
      intern = TRUE)
    if (length(fds)) paste(fds, collapse = " ") else "none"
  }
  con <- file(tempfile(), "w")  # an R connection holds a descriptor
  writeLines(paste("a program inherits:", open_in_program()))
  disable_inheritance()
  writeLines(paste("after disable_inheritance():", open_in_program()))
  system("echo a program still prints to standard output")
  system("cat", input = "and reads the input it is given")
  close(con)
})
script <- tempfile(fileext = ".R")
writeLines(deparse(child), script)
out <- system2(file.path(R.home("bin"), "Rscript"),
               c("--vanilla", shQuote(script), shQuote(dirname(find.package("client")))),
               stdout = TRUE, stderr = TRUE)
writeLines(out)
unlink(script)

# A child whose parent reads its output until end of file calls
# disable_inheritance(keep_output = FALSE): the programs it starts then
# cannot hold the parent's pipe open, as
# vignette("capturing-output", package = "client") shows.
}
