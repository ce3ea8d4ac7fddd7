\name{forward_output}
\alias{forward_output}
\title{Show What Compiled Code and Child Programs Print, in Any Front End}
\description{
  Evaluates \code{code} and hands what it wrote to descriptors 1 and 2 to
  R's own output, so that a knitr document, a GUI console or a notebook
  shows the output of compiled code and of programs started with
  \code{\link{system}()}, which otherwise goes past them to the process's
  standard streams.
}
\usage{
forward_output(code)
}
\arguments{
  \item{code}{the expression to evaluate.}
}
\value{
  The value of \code{code}, visible or invisible as \code{code} left it.
}
\details{
  Front ends take R's output through sinks, calling handlers or console
  callbacks; what is written to the descriptors themselves (by C code, by
  child programs) never reaches them. \code{forward_output()} points
  descriptors 1 and 2 at temporary files while \code{code} runs and passes
  on what arrives there: standard output as output (as \code{\link{cat}()}
  would print it), standard error as messages, which a knitr chunk shows as
  such and \code{\link{suppressMessages}()} suppresses.

  It forwards at every message that \code{code} signals and when
  \code{code} ends, also when it ends with an error or an interrupt: what
  was written until then is shown before the condition goes on, and the
  streams are back by then. R's own output is not touched and appears as
  soon as it is printed; descriptor output appears at the next of those
  points, so it can come later than R output printed after it.

  In R run as its own program (a terminal, \command{Rscript}) with no sink
  active, R's output already is descriptors 1 and 2, and
  \code{forward_output()} simply evaluates \code{code}.
}
\seealso{
  \code{\link{capture_output}} to collect the output instead of showing it.
}
\examples{
# In a knitr chunk or a GUI this shows the child program's output.
forward_output(system("echo from a child program"))

# Inside a sink, the child's output joins R's output
out <- capture.output(forward_output({
  cat("from R\n")
  system("echo from a child program")
}))
out
}
