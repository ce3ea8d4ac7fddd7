\name{disable_inheritance}
\alias{disable_inheritance}
\title{Keep Open Descriptors from Programs Started Later}
\description{
  Sets the close-on-exec flag on the open descriptors of the process, so
  that programs started afterwards (with \code{\link{system}()},
  \code{\link{system2}()}, \code{\link{pipe}()} and the like) do not
  inherit them.
}
\usage{
disable_inheritance()
}
\value{
  \code{NULL}, invisibly. The function never signals an error.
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

  \strong{The standard streams are flagged too.} Descriptors 0, 1 and 2
  get the flag like any other. A program started afterwards therefore runs
  with its standard input, output and error closed: what it prints is
  lost, and it may fail because of that (a shell command such as
  \code{system("echo hi")} then prints nothing and returns a nonzero
  status). Launchers that point a stream somewhere new, such as
  \code{system(intern = TRUE)}, which reads the program's standard output
  through a pipe, give the program that one stream, and only that one.

  A redirection with this package clears the flag on the stream it points,
  and so does a restore. To give programs their standard output and error
  back while leaving them where they are, point each stream at itself:
  \preformatted{
redirect_stdout(1, drop = TRUE)
redirect_stderr(2, drop = TRUE)
}
  Standard input keeps the flag; no function here points it anywhere.
}
\seealso{
  \code{\link{redirect_stdout}}, whose saved descriptor is an ordinary,
  inheritable descriptor.
}
\examples{
\dontrun{
# Early in a child R process, before it starts other programs
disable_inheritance()

# Standard output and error are close-on-exec now: give them back to the
# programs started from here on
redirect_stdout(1, drop = TRUE)
redirect_stderr(2, drop = TRUE)
system("echo this reaches standard output")
}
}
