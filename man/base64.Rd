\name{base64}
\alias{base64}
\alias{base64_encode}
\alias{base64_decode}
\title{Base64 Encoding and Decoding}
\description{
  \code{base64_encode()} turns bytes into Base64 text; \code{base64_decode()}
  turns such text back into bytes. The alphabet is the standard one
  (\samp{A-Z}, \samp{a-z}, \samp{0-9}, \samp{+}, \samp{/}) with \samp{=}
  padding and no line breaks.
}
\usage{
base64_encode(x, raw = FALSE)
base64_decode(x, strict = TRUE)
}
\arguments{
  \item{x}{for \code{base64_encode()}, the bytes to encode: a raw vector,
    or a single non-\code{NA} string, whose bytes are taken as they are in
    memory, in its own encoding. For \code{base64_decode()}, the text to
    decode: a single non-\code{NA} string, or a raw vector holding the text.
    At most \eqn{2^{31}-1}{2^31 - 1} bytes in either case.}
  \item{raw}{\code{TRUE} to return the text as a raw vector of its
    characters instead of a string.}
  \item{strict}{\code{TRUE} to signal an error for malformed text;
    \code{FALSE} to return whatever the decoder made of it.}
}
\value{
  \code{base64_encode()} returns the text as a single string, or as a raw
  vector with \code{raw = TRUE}. Its length is 4 characters for every 3
  bytes, and for a final group of 1 or 2 bytes; the encoding of nothing is
  \code{""}.

  \code{base64_decode()} returns a raw vector. Use \code{\link{rawToChar}()}
  when the bytes are text, or \code{\link{unserialize}()} when they are a
  serialized R object.
}
\details{
  \code{raw = TRUE} hands back the encoded text without copying it into a
  string. That saves memory for large data, and it is the only way to
  encode more than about 1.6e9 bytes, whose text is too long for an R
  string. \code{base64_decode()} takes such a raw vector as it is, but
  only up to \eqn{2^{31}-1}{2^31 - 1} bytes of text, the encoding of about
  1.6e9 bytes.

  \strong{Malformed text.} By default \code{base64_decode()} signals an
  error that says what is wrong and where, positions counting bytes from 1:
  \itemize{
    \item a length that is not a multiple of 4
      (\samp{its length 5 is not a multiple of 4});
    \item a byte outside the alphabet, bytes 128 to 255 included
      (\samp{byte 0x21 at position 3 is not in the Base64 alphabet});
    \item padding that is not at the end, or more than two \samp{=}
      (\samp{misplaced padding at position 3}).
  }
  Line breaks and other white space are not skipped; they make the text
  malformed. Remove them first, for example with
  \code{gsub("[[:space:]]", "", text)}. The pad bits of the last character
  before the padding are not checked: \code{"QR=="} decodes to the same
  byte as \code{"QQ=="}.

  With \code{strict = FALSE} no error is signalled and the result is the
  decoder's own:
  \itemize{
    \item for a length \eqn{n} that is not a multiple of 4, a vector of
      \eqn{3\lfloor n/4 \rfloor}{3 * floor(n / 4)} zero bytes, nothing
      decoded;
    \item for a byte outside the alphabet, a vector of the same length
      \eqn{3\lfloor n/4 \rfloor}{3 * floor(n / 4)}, holding the complete
      bytes decoded before that byte and zeros from there on;
    \item decoding stops at the first \samp{=}, and whatever follows it is
      ignored: \code{"QQ==QUFB"} decodes to the single byte of \code{"A"}.
  }
  Such a result cannot be told from a faithful decoding by looking at it,
  so use \code{strict = FALSE} only for text you trust or when a best
  effort is what you want.

  The check for malformed text makes no second pass over well-formed text:
  it looks at lengths and at the end of the decoded bytes. Only when those
  bytes end in a run of zero bytes does it look again at the part of the
  text that decoded to that run.
}
\examples{
base64_encode("Hello, world")
base64_encode(as.raw(0:5))
base64_encode(as.raw(0:5), raw = TRUE)

rawToChar(base64_decode("SGVsbG8sIHdvcmxk"))

# Any R object, as text and back
text <- base64_encode(serialize(mtcars, NULL))
identical(unserialize(base64_decode(text)), mtcars)

# Malformed text
try(base64_decode("SGVs\nbG8="))
try(base64_decode("QU!B"))
base64_decode("QU!B", strict = FALSE)
base64_decode("QQ==QUFB", strict = FALSE)
}
