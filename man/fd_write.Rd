\name{fd_write}
\alias{fd_write}
\title{Write Bytes to a Descriptor}
\description{
  Hands raw bytes, or the bytes of a single string, to one \code{write(2)}
  call on a descriptor and returns the number of bytes the system took.
  Nothing is buffered and nothing is retried: bytes that were not written
  stay with the caller.
}
\usage{
fd_write(fd, data)
}
\arguments{
  \item{fd}{the descriptor: a single whole number \code{>= 0}.}
  \item{data}{a raw vector, or a single non-\code{NA} string whose bytes
    are written as they are (no encoding conversion, no newline added).
    At most \eqn{2^{31}-1}{2^31 - 1} bytes; longer vectors are refused.}
}
\value{
  The number of bytes written, as a single integer, returned invisibly (as
  \code{\link{writeBin}()} and \code{\link{writeLines}()} keep theirs
  quiet), so that a script whose last line writes to its own standard output
  prints nothing after the bytes. The count may be less than the length of
  \code{data}: a partial write, after which the rest is the caller's to send
  again. It is \code{0} when \code{fd} is in non-blocking mode and cannot
  take data now; nothing was written, try again later.
}
\details{
  On a blocking descriptor the call waits until the system takes at least
  some of the bytes. A write interrupted by a signal is an error, as is any
  other failure of \code{write(2)} apart from a non-blocking descriptor
  that is full. The error message names the system error and the place that
  raised it:
  \preformatted{Cannot write to fd (system error 9, Bad file descriptor) @client.cpp:<line> (kestrin_write)}

  Writing an empty vector makes a write of length 0, which normally
  returns 0.

  Because the bytes go straight to the descriptor, they bypass R's own
  buffering of \code{\link{stdout}()} and \code{\link{stderr}()}: call
  \code{flush(stdout())} first if text printed by R has to come before them.
}
\seealso{
  \code{\link{redirect_stdout}} to point descriptor 1 or 2 elsewhere,
  \code{\link{base64_encode}} to turn arbitrary bytes into text.
}
\examples{
# Bytes written to standard output, captured from descriptor 1
res <- capture_output(fd_write(1, "hello from fd_write\n"))
res$value
res$stdout

# Raw bytes, NUL included
capture_output(fd_write(1, as.raw(c(0x41, 0x00, 0x42))), raw = TRUE)$stdout

# Sending everything, whatever the size of each write
write_all <- function(fd, data) {
  if (is.character(data)) data <- charToRaw(data)
  while (length(data) > 0) {
    n <- fd_write(fd, data)
    if (n == 0) Sys.sleep(0.01)  # non-blocking and full: wait, then retry
    else data <- data[-seq_len(n)]
  }
  invisible(NULL)
}
f <- tempfile()
with_stdout(f, write_all(1, "all of it\n"))
readLines(f)
unlink(f)
}
