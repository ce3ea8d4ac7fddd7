\name{base64}
\alias{base64}
\alias{base64_encode}
\alias{base64_decode}
\title{Base64 Encoding and Decoding}
\description{
  \code{base64_encode()} turns bytes into Base64 text; \code{base64_decode()}
  turns such text back into bytes. Both know the standard alphabet
  (\samp{A-Z}, \samp{a-z}, \samp{0-9}, \samp{+}, \samp{/}) and the URL-safe
  one of RFC 4648, section 5 (\samp{-} and \samp{_} in place of \samp{+}
  and \samp{/}), text with and without \samp{=} padding, and text broken
  into lines.
}
\usage{
base64_encode(x, raw = FALSE, url = FALSE, pad = TRUE, line_width = NULL,
              newline = "\n")
base64_decode(x, strict = TRUE, url = FALSE)
}
\arguments{
  \item{x}{for \code{base64_encode()}, the bytes to encode: a raw vector, or
    a character vector, each of whose strings is encoded from its bytes as
    they are in memory, in its own encoding. For \code{base64_decode()}, the
    text to decode: a string or a raw vector holding one text, or a
    character vector of texts, each decoded on its own.}
  \item{raw}{\code{TRUE} to return the text as a raw vector of its
    characters instead of a string.}
  \item{url}{\code{TRUE} for the URL-safe alphabet.}
  \item{pad}{\code{FALSE} to leave out the trailing \samp{=}.}
  \item{line_width}{\code{NULL} for text on one line, or a positive multiple
    of 4: the number of characters per line.}
  \item{newline}{what ends each line but the last: \code{"\n"} or
    \code{"\r\n"}.}
  \item{strict}{\code{TRUE} to accept canonical text only and signal an
    error for anything else; \code{FALSE} to return whatever the decoder
    makes of the text.}
}
\value{
  \code{base64_encode()} returns, for a raw vector or a single string, the
  text as one string, or as a raw vector with \code{raw = TRUE}. Its length
  is 4 characters for every 3 bytes and for a final group of 1 or 2 bytes
  (2 or 3 characters without padding), plus the line ends; the encoding of
  nothing is \code{""}. For a character vector of any other length, or with
  names or \code{NA}, it returns a character vector of the same length: each
  element encoded on its own, names kept and \code{NA} kept as \code{NA}.

  \code{base64_decode()} returns, for a raw vector or a single string, one
  raw vector (\code{NULL} for \code{NA_character_}); for a character vector of
  any other length, a list of raw vectors of the same length, one per
  element, names kept and \code{NULL} for \code{NA}. So
  \code{base64_decode(character(0))} is \code{list()}. Use
  \code{\link{rawToChar}()} when the bytes are text, or
  \code{\link{unserialize}()} when they are a serialized R object.
}
\details{
  \strong{Character vectors.} Both directions work element by element: a
  vector of strings encodes to a vector of texts, and a vector of texts
  decodes to a list of raw vectors, never to their bytes joined, so a
  column of encoded values keeps its rows. The shape of the result depends
  only on the length of \code{x}: a single string gives a raw vector, any
  other length a list. \code{base64_decode(base64_encode(x))} gives back
  \code{x} as bytes for every \code{x} that \code{base64_encode()} takes:
  the raw vector itself, \code{charToRaw(x)} for a single string, and for
  a character vector of any other length the list
  \code{lapply(x, charToRaw)}, names kept, with \code{NULL} where \code{x}
  holds \code{NA}. In strict mode the first element that is
  not canonical is an error naming it (\samp{`x[[2]]` is not well-formed
  Base64: ...}).

  \strong{Text in lines.} Lines of one text, as \code{\link{readLines}()}
  returns a file of MIME or PEM text, are one string once joined:
  \code{base64_decode(paste(lines, collapse = ""))}. A string with its line
  ends in it decodes as it is, since white space is ignored.

  \strong{Long vectors.} A raw vector of \eqn{2^{31}}{2^31} bytes or more
  encodes with \code{raw = TRUE} into a long raw vector, and such raw text
  decodes; the work is done in pieces, so it takes more time per byte than
  for shorter vectors. A string holds at most \eqn{2^{31}-1}{2^31 - 1} bytes,
  the text of about 1.6e9 bytes: for more, \code{raw = FALSE} is an error
  that says to use \code{raw = TRUE}.

  \strong{White space and padding.} \code{base64_decode()} ignores ASCII
  white space (space, tab, carriage return, line feed, form feed, vertical
  tab) wherever it is, in both modes. Padding is optional: text whose
  length, without white space, is 2 or 3 modulo 4 and that holds no
  \samp{=} is read as unpadded.

  \strong{Canonical text.} By default \code{base64_decode()} accepts exactly
  the texts that \code{base64_encode()} can write: for every text it
  accepts, encoding the result again with the same \code{url}, and with
  \code{pad} as the text has it, gives the text back without its white
  space. Anything else is an error that says what is wrong and where,
  positions counting the bytes of the text from 1, white space included (for
  a character vector, the bytes of the element named):
  \itemize{
    \item a byte outside the alphabet, bytes 128 to 255 included, with a
      hint when it belongs to the other alphabet
      (\samp{byte 0x21 at position 3 is not in the Base64 alphabet});
    \item padding that is not at the end, or is too long
      (\samp{misplaced padding at position 3}), or too short
      (\samp{incomplete padding at position 3});
    \item a length, without white space, of 1 modulo 4
      (\samp{its length is 5, 1 more than a multiple of 4});
    \item a last character whose unused low bits are not zero:
      \code{"QR=="} would decode to the same byte as \code{"QQ=="}, but
      only \code{"QQ=="} is the encoding of that byte
      (\samp{its last character, 'R' at position 2, has bits set past the
      last byte}).
  }

  \strong{Lenient decoding.} With \code{strict = FALSE} no error is
  signalled and the result is the decoder's own answer on the text without
  its white space (translated to the standard alphabet for
  \code{url = TRUE}, where a standard \samp{+} or \samp{/} then counts as
  invalid), with padding supplied when the text is unpadded:
  \itemize{
    \item decoding stops at the first \samp{=}, and whatever follows it is
      ignored: \code{"QQ==QUFB"} decodes to the single byte of \code{"A"};
      the unused bits of the last character are dropped;
    \item for a byte outside the alphabet, a vector of the length
      \eqn{3\lceil n/4 \rceil}{3 * ceiling(n / 4)} for text of \eqn{n}
      characters, holding the complete bytes decoded before that byte and
      zeros from there on;
    \item for a length of 1 modulo 4, or of 2 or 3 with an \samp{=} in the
      text, \eqn{3\lfloor n/4 \rfloor}{3 * floor(n / 4)} zero bytes, nothing
      decoded.
  }
  Such a result cannot be told from a faithful decoding by looking at it,
  so use \code{strict = FALSE} only for text you trust or when a best
  effort is what you want.

  \strong{Speed.} The common calls, \code{base64_encode(x)},
  \code{base64_encode(x, raw = TRUE)} and \code{base64_decode(x)}, go
  straight to the codec. For text on one line the strict check makes no
  second pass: it looks at lengths, at the last characters and at the end
  of the decoded bytes. The variants are built around the codec in R: the
  URL-safe alphabet by replacing the bytes in which the alphabets differ,
  lines by laying the text out as the columns of a matrix, line ends as
  encoders write them (lines of one width, the same line end after each) by
  dropping them by position; any other white space takes a slower way. A
  string result costs R's making of the string, which reads every character
  again and takes several times as long as the codec: where raw text will
  do, \code{raw = TRUE} is faster.
}
\examples{
base64_encode("Hello, world")
base64_encode(as.raw(0:5))
base64_encode(as.raw(0:5), raw = TRUE)

rawToChar(base64_decode("SGVsbG8sIHdvcmxk"))

# URL-safe and unpadded, as in JSON Web Tokens
base64_encode(as.raw(c(251, 255, 191, 1)), url = TRUE, pad = FALSE)
base64_decode("-_-_AQ", url = TRUE)

# Lines of MIME text, and back
text <- base64_encode(as.raw(0:99), line_width = 76, newline = "\r\n")
cat(text, "\n")
identical(base64_decode(text), as.raw(0:99))

# A vector of strings, and back: one raw vector per element
texts <- base64_encode(c(a = "one", b = NA, c = "three"))
texts
back <- base64_decode(texts)
back
rawToChar(back$c)

# Lines read from a wrapped file: join them, then decode once
f <- tempfile()
writeLines(base64_encode(as.raw(0:99), line_width = 76), f)
lines <- readLines(f)
identical(base64_decode(paste(lines, collapse = "")), as.raw(0:99))
unlink(f)

# Any R object, as text and back
text <- base64_encode(serialize(mtcars, NULL))
identical(unserialize(base64_decode(text)), mtcars)

# Malformed and non-canonical text
try(base64_decode("QU!B"))
try(base64_decode("QR=="))
base64_decode("QR==", strict = FALSE)
base64_decode("QU!B", strict = FALSE)
base64_decode("QQ==QUFB", strict = FALSE)
}
