# ---- Base64 through each loop path: scalar and every vector path of this kind of CPU ----
# The codec picks its loops once per process, so each path runs in a child R started with
# CLIENT_BASE64_PATH (a path the CPU lacks falls back to the best it has). The children call the
# routines themselves and hand back what they return; the checks happen here, against the
# reference encoder and results worked out from the bytes.
source("helpers.R", local = TRUE)
check_leaks <- leak_guard()

paths <- switch(Sys.info()[["machine"]],
  x86_64 = , amd64 = c("scalar", "ssse3", "avx2", "avx512"),
  aarch64 = , arm64 = c("scalar", "neon"),
  "scalar"
)

set.seed(20261213)
random_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
alphabet <- charToRaw(paste(ref_alphabet, collapse = ""))
pad <- charToRaw("=")
# Bytes that stop the walk: everything but the 64 characters and "=", 128-255 included.
invalid <- setdiff(as.raw(0:255), c(alphabet, pad))
# Complete bytes before a stop at position i (1-based) of a text.
complete_before <- function(i) 3L * ((i - 1L) %/% 4L) + c(0L, 0L, 1L, 2L)[(i - 1L) %% 4L + 1L]

# ---- the cases and what each must give ----
# Every length 0-1024 encoded and decoded back; every length 0-1024 of text decoded (lengths not
# a multiple of 4 give their capacity in zeros); an invalid byte (each of them in turn) and "="
# at every position of the first 256 of a text that ends in "==", so that the result is
# allocated short and the loops must stop within it.
data <- random_bytes(1024L)
text <- charToRaw(ref_encode(data[seq_len(768L)])) # 1024 characters, no padding
short <- random_bytes(256L)
short_text <- charToRaw(ref_encode(short)) # 344 characters, "==" at the end
with_byte <- function(i, byte) {
  t <- short_text
  t[i] <- byte
  t
}
stops <- seq_len(256L)
cases <- list(
  encode = lapply(0:1024, function(n) data[seq_len(n)]),
  decode = lapply(0:1024, function(n) charToRaw(ref_encode(data[seq_len(n)]))),
  prefix = lapply(0:1024, function(m) text[seq_len(m)]),
  invalid = lapply(stops, function(i) with_byte(i, invalid[(i - 1L) %% length(invalid) + 1L])),
  pad = lapply(stops, function(i) with_byte(i, pad))
)
capacity <- 3L * length(short_text) %/% 4L
expected <- list(
  encode = cases$decode,
  decode = cases$encode,
  prefix = lapply(0:1024, function(m) {
    if (m %% 4L == 0L) data[seq_len(3L * m %/% 4L)] else raw(3L * (m %/% 4L))
  }),
  invalid = lapply(stops, function(i) {
    c(short[seq_len(complete_before(i))], raw(capacity - complete_before(i)))
  }),
  pad = lapply(stops, function(i) short[seq_len(complete_before(i))])
)

# Large results (8 MiB of bytes, 11 MiB of text) take streaming stores: their text must be the
# reference text of the repeated block, and an invalid byte or "=" deep inside must stop the walk
# at the same place. The child checks these itself, to hand back no 11 MiB.
block <- random_bytes(3L * 2^16)
large <- list(block = block, block_text = charToRaw(ref_encode(block)), times = 43L,
              stop = 6291456L + 37L, bad = as.raw(0xC3))
input <- tempfile(fileext = ".rds")
saveRDS(list(cases = cases, large = large), input)

child_code <- bquote({
  ns <- asNamespace("client")
  encode <- get("kestrin_base64_encode", ns)
  decode <- get("kestrin_base64_decode", ns)
  input <- readRDS(.(input))
  cases <- input$cases
  out <- list(
    encode = lapply(cases$encode, function(x) .Call(encode, x)),
    decode = lapply(cases$decode, function(x) .Call(decode, x)),
    prefix = lapply(cases$prefix, function(x) .Call(decode, x)),
    invalid = lapply(cases$invalid, function(x) .Call(decode, x)),
    pad = lapply(cases$pad, function(x) .Call(decode, x))
  )
  large <- input$large
  x <- rep(large$block, large$times)
  t <- .Call(encode, x)
  i <- large$stop
  complete <- 3L * ((i - 1L) %/% 4L) + c(0L, 0L, 1L, 2L)[(i - 1L) %% 4L + 1L]
  out$large <- c(text = identical(t, rep(large$block_text, large$times)),
                 round_trip = identical(.Call(decode, t), x))
  t[i] <- large$bad # in place: nothing else refers to t
  stopped <- .Call(decode, t)
  out$large[["invalid"]] <- length(stopped) == length(x) &&
    identical(stopped[seq_len(complete)], x[seq_len(complete)]) &&
    identical(stopped[seq.int(complete + 1L, length(x))], raw(length(x) - complete))
  t[i] <- charToRaw("=")
  out$large[["pad"]] <- identical(.Call(decode, t), x[seq_len(complete)])
  result(out)
})

# The first case that differs, for the report.
first_difference <- function(got, want) {
  differ <- which(!mapply(identical, got, want))
  if (length(differ)) sprintf("case %d of %d differs", differ[[1L]], length(want)) else "same"
}

for (path in paths) {
  # run_child() takes its code unevaluated: hand it the expression itself.
  res <- do.call(run_child, list(child_code, timeout = 120,
                                 env = sprintf("CLIENT_BASE64_PATH=%s", path)))
  expect_identical(res$status, 0L, info = paste(c(path, res$stderr), collapse = "\n"))
  got <- res$result
  for (what in names(expected)) {
    expect_identical(got[[what]], expected[[what]],
                     info = sprintf("%s through %s: %s", what, path,
                                    first_difference(got[[what]], expected[[what]])))
  }
  expect_identical(got$large, c(text = TRUE, round_trip = TRUE, invalid = TRUE, pad = TRUE),
                   info = sprintf("11 MiB of text through %s", path))
}
unlink(input)

check_leaks()
