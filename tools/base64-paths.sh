#!/bin/sh
# Prints the Base64 codec's loop paths for this kind of CPU, the names CLIENT_BASE64_PATH takes:
# the scripts that run the codec once per path use it. A path the CPU itself lacks falls back to
# the best one it has.
case $(uname -m) in
x86_64 | amd64) echo scalar ssse3 avx2 avx512 ;;
aarch64 | arm64) echo scalar neon ;;
*) echo scalar ;;
esac
