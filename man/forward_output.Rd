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

  \strong{When forwarded output appears.} Descriptor output is handed on
  before each completed line of R's own output that \code{code} prints,
  before each message it signals, and when it ends, also when it ends with
  an error or an interrupt: what was written until then is shown before the
  condition goes on, and the streams are back by then. So in the front end
  it keeps its place among R's lines:
  \code{forward_output(\{ cat("A\\n"); system("echo B"); cat("C\\n") \})}
  shows A, B, C. R's own output is passed on a completed line at a time (a
  line that \code{code} has not finished waits for its end), so the order
  is kept at the level of lines: an unfinished R line is never cut, and
  descriptor output written while it was unfinished comes before it.
  During one long call into compiled code that prints to the descriptors,
  nothing can appear until R runs again: a front end receives output only
  from R, and R runs no R code meanwhile. Compiled code that reports
  through R (\code{Rprintf()}) has its descriptor output forwarded before
  each such line.

  Where R's console turns out to be the descriptor after all (a terminal R
  started by another program, which is taken for a front end), text
  written through R comes back on the descriptor; \code{forward_output()}
  notices, and from then on passes everything straight to the stream as it
  was, in byte order.

  In R run as its own program (a terminal, \command{Rscript}) with no sink
  active, R's output already is descriptors 1 and 2, and
  \code{forward_output()} only evaluates \code{code}. Either way a
  redirection that \code{code} leaves open is undone when it ends, with a
  warning.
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
