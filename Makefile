# Development tasks. Everything installs into ./lib, never into the system library.
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/lib

.PHONY: all setup install demo test check bench clean

all: test

setup:
	@sh tools/setup.sh

install: setup
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-multiarch --preclean -l $(LIB) .

demo: install
	$(RSCRIPT) --vanilla -e 'demo("tour", package = "client", lib.loc = "$(LIB)", echo = FALSE)'

test: install
	$(RSCRIPT) --vanilla tools/run-tests.R $(LIB)

# R CMD check as CRAN runs it, on a machine without network access: CRAN's intake checks (which
# ask CRAN's servers) are off, and file times are compared with this machine's clock rather than
# a time server's (--as-cran turns that check on whatever _R_CHECK_FUTURE_FILE_TIMESTAMPS_ says;
# _R_CHECK_SYSTEM_CLOCK_=false keeps it off the network). --no-manual: the PDF manual needs
# LaTeX, which is not part of this toolchain; the Rd files are still parsed and checked.
# tools/check-log.R then fails on every NOTE, WARNING or ERROR that is the package's to fix; the
# few notes it allows are listed there, each with its reason.
# With a built vignette in inst/doc, --as-cran warns unless qpdf is there to shrink its PDFs.
# The package ships none (its vignette is HTML), so without qpdf R is pointed at
# tools/no-qpdf.sh, which fails if ever asked to shrink one, and a tarball holding a PDF fails
# the check outright.
NO_QPDF   = $(CURDIR)/tools/no-qpdf.sh
QPDF     := $(or $(shell command -v qpdf 2>/dev/null),$(NO_QPDF))
CHECK_ENV = _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
            _R_CHECK_SYSTEM_CLOCK_=false R_QPDF=$(QPDF)

# R CMD build builds the vignette, with knitr, rmarkdown and pandoc (tools/setup-dev.sh installs them).
HAVE_VIGNETTE_TOOLS = quit(status = !(requireNamespace("knitr", quietly = TRUE) && \
  requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()))

check: setup
	@$(RSCRIPT) --vanilla -e '$(HAVE_VIGNETTE_TOOLS)' || { echo "check: the vignette needs knitr, \
	rmarkdown and pandoc: run 'make setup-dev', or install r-cran-knitr r-cran-rmarkdown pandoc"; exit 1; }
	rm -rf check && mkdir check
	cd check && $(R) CMD build .. && \
	  { [ "$(QPDF)" != "$(NO_QPDF)" ] || ! tar tzf client_*.tar.gz | grep '\.pdf$$' || \
	    { echo "check: the tarball holds the PDFs above and qpdf is missing to check them"; exit 1; }; } && \
	  { $(CHECK_ENV) $(R) CMD check --as-cran --no-manual client_*.tar.gz; status=$$?; \
	    $(RSCRIPT) --vanilla ../tools/check-log.R client.Rcheck/00check.log && exit $$status; }

bench: install
	$(RSCRIPT) --vanilla bench/base64.R $(LIB)

-include tools/dev.mk

clean:
	rm -rf lib check build src/*.o src/*.so
