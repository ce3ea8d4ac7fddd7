#!/bin/sh
# `make neon-check`: the codec's NEON loops on a machine without NEON. First they run: the loop
# benchmark's check (bench/codec_bench.cpp, every path against a plain codec on random, cut and
# spoiled inputs) built with the intrinsics emulated in plain C++ (fuzz/neon_emulation.h). Then
# the codec core is compiled for AArch64 with clang and the real <arm_neon.h>, against this
# system's C and C++ headers, so that what runs above is also what an ARM compiler accepts.
# On an AArch64 machine the loop benchmark's check runs them natively instead.
set -eu
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
CXX=${CXX:-g++}

case $(uname -m) in
aarch64 | arm64)
  $CXX -std=c++17 -O2 -Wall -Wextra -o "$tmp/codec_bench" bench/codec_bench.cpp
  "$tmp/codec_bench" "${ROUNDS:-20000}" check
  exit 0
  ;;
esac

echo "neon-check: the NEON loops, emulated"
$CXX -std=c++17 -O2 -Wall -Wextra -DCLIENT_B64_NEON=1 -include fuzz/neon_emulation.h \
  -o "$tmp/codec_bench" bench/codec_bench.cpp
"$tmp/codec_bench" "${ROUNDS:-20000}" check | tee "$tmp/out"
grep -q ' neon' "$tmp/out" || { echo "neon-check: the NEON path was not checked"; exit 1; }

echo "neon-check: the codec compiled for AArch64"
# This system's headers stand in for an AArch64 sysroot; glibc's only 64-bit x86 assumption in
# them is which stubs file to include, which an empty one answers.
mkdir -p "$tmp/include/gnu"
: >"$tmp/include/gnu/stubs-32.h"
gxx=$(ls -d /usr/include/c++/* | sort -V | tail -n 1)
multiarch=$(gcc -print-multiarch)
printf '#include "base64.h"\nsize_t f(const uint8_t *i, size_t n, uint8_t *o) { return b64::vec::encode_neon(i, n, o) + b64::vec::decode_neon(i, n, o, n); }\n' >"$tmp/neon.cpp"
clang++ --target=aarch64-linux-gnu -std=c++17 -O2 -Wall -Wextra -Werror -Isrc \
  -isystem "$tmp/include" -isystem "$gxx" -isystem "/usr/include/$multiarch/c++/$(basename "$gxx")" \
  -isystem "/usr/include/$multiarch" -isystem /usr/include -c "$tmp/neon.cpp" -o "$tmp/neon.o"
# The object must hold the loops' structure loads and stores and their table lookups (LLVM's
# disassembler reads any target; it comes with clang's llvm package).
dis=$(command -v llvm-objdump || ls /usr/bin/llvm-objdump-* 2>/dev/null | head -n 1) || true
if [ -z "$dis" ]; then
  echo "neon-check: passed (no llvm-objdump to look inside the AArch64 object)"
  exit 0
fi
count=$("$dis" -d "$tmp/neon.o" | grep -c -E '\s(ld3|ld4|st3|st4|tbl|tbx)\s') || true
[ "$count" -ge 6 ] || { echo "neon-check: the AArch64 object lacks the NEON loops"; exit 1; }
echo "neon-check: passed ($count structure loads, stores and table lookups in the AArch64 object)"
