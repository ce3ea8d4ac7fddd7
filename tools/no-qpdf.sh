#!/bin/sh
# Stands in for qpdf in `make check` on a machine without it (see the Makefile): the package ships
# no PDF, so R CMD check has nothing for qpdf to shrink. Being called means one slipped in.
echo "no-qpdf: asked to shrink a PDF ($*), but qpdf is not installed" >&2
exit 1
