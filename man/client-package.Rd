\name{client-package}
\alias{client-package}
\alias{client}
\docType{package}
\title{Descriptor Control and a Byte-Safe Base64 Codec}
\description{
  \pkg{client} gives R code direct control over the descriptors of its own
  process. It is meant for R code that runs in child R processes and has to
  keep its standard streams in order: capture what compiled code and child
  programs write, send results back to a parent over a pipe, and keep
  descriptors from leaking into the programs it starts.
}
\details{
  The functions come in four families.

  \describe{
    \item{Redirecting the standard streams}{
      \code{\link{redirect_stdout}()} and \code{\link{redirect_stderr}()}
      point descriptor 1 or 2 at a file or at another descriptor, and
      \code{\link{restore_stdout}()} and \code{\link{restore_stderr}()} point
      it back. Unlike \code{\link{sink}()}, which diverts only R-level
      output, this moves everything written to the descriptor: by R, by
      compiled code and by child programs.
      \code{\link{with_stdout}()}, \code{\link{with_stderr}()},
      \code{\link{local_stdout}()} and \code{\link{local_stderr}()} do the same
      for the length of an expression or of a function call, and always
      restore. \code{\link{capture_output}()} runs an expression and returns
      its value with what was written to both streams, and
      \code{\link{forward_output}()} shows what was written to them through
      R's own output, for front ends (knitr, GUIs) that would not see it.
      These work in front ends too: where R's own output does not reach the
      descriptors (inside \code{\link{sink}()}, in knitr, in a GUI that
      embeds R) they route it there, and they need no \file{/proc}.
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
      \code{\link{base64_encode}()} and \code{\link{base64_decode}()} turn raw
      vectors into plain text and back, so that any bytes, for example a
      serialized R object, can travel through a channel that carries text.
    }
  }

  Errors from the system carry the system error number and its text, and
  the place in the compiled code that raised them, for example
  \preformatted{Cannot write to fd (system error 9, Bad file descriptor) @client.cpp:<line> (kestrin_write)}

  A child R process can keep stray output off the channel that carries its
  result, and hand the result back as one line of text:
  \preformatted{
## child.R
library(client)
saved <- redirect_stdout(2)   # anything printed meanwhile goes to stderr
value <- compute()
restore_stdout(saved)
cat(base64_encode(serialize(value, NULL)), "\\n", sep = "")

## parent
out <- system2(file.path(R.home("bin"), "Rscript"), "child.R",
               stdout = TRUE)
value <- unserialize(base64_decode(out[length(out)]))
}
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

# Any R object as a single line of text, and back
text <- base64_encode(serialize(list(a = 1, b = "x"), NULL))
identical(unserialize(base64_decode(text)), list(a = 1, b = "x"))
}
\keyword{package}
