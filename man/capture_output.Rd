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
  \code{\link{system}()} write, besides what R prints. Where R's
  own output reaches descriptor 1, as under \command{Rscript} or R in a
  terminal, that is captured too; a front end that receives R's output by
  other means still shows it.

  The output goes through temporary files, not pipes: a pipe holds only a
  limited amount, and code that writes more than that would block for good
  with nobody reading. The files are removed before the function returns.

  In text mode NUL bytes cannot be part of a string: they are dropped from
  the text with a warning. Use \code{raw = TRUE} to keep every byte.
  The text is returned as it was written, without any encoding marked or
  converted.

  Messages are written as they happen and are captured. Warnings are only
  signalled while \code{code} runs; R usually prints them later, at top
  level, after the streams are restored.

  If \code{code} signals an error, both streams are restored and the error
  propagates to the caller; what had been written until then is lost.
}
\seealso{
  \code{\link{with_stdout}} to send a stream to a file of your choice,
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
}
