/* Programs that embed R, built and run by frontends.R. Two front ends:
 *
 *   embed gui SCRIPT CONSOLE_LOG
 *     As GUIs embed R: R's console output reaches the program only through the write callback,
 *     never through descriptors 1 and 2, and what compiled code or child programs write to those
 *     descriptors goes past R. Each callback call is appended to CONSOLE_LOG as a frame, the line
 *     "out LENGTH" (console output) or "err LENGTH" (errors and messages) and then LENGTH bytes,
 *     so that the order across the two kinds is kept. R's signal handlers are not installed.
 *
 *   embed terminal SCRIPT
 *     As a script runner in a terminal: R keeps its standard console on descriptors 1 and 2 and
 *     its signal handlers, but the program is not R's own executable.
 *
 * Sources SCRIPT. Exits 0 when the script ran through, 1 when it ended in an R error, 2 when R
 * could not be started. */
#define R_INTERFACE_PTRS
#define R_NO_REMAP
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int console_log = -1;

static void write_all(const char *buf, size_t len) {
  while (len > 0) {
    ssize_t w = write(console_log, buf, len);
    if (w <= 0) return;
    buf += w;
    len -= (size_t)w;
  }
}

static void write_console(const char *buf, int len, int otype) {
  char header[32];
  int n = snprintf(header, sizeof header, "%s %d\n", otype ? "err" : "out", len);
  write_all(header, (size_t)n);
  write_all(buf, (size_t)len);
}

static int usage(void) {
  fputs("usage: embed gui SCRIPT CONSOLE_LOG | embed terminal SCRIPT\n", stderr);
  return 2;
}

int main(int argc, char **argv) {
  int gui = argc == 4 && strcmp(argv[1], "gui") == 0;
  if (!gui && !(argc == 3 && strcmp(argv[1], "terminal") == 0)) return usage();
  if (gui) {
    /* The front end's own file: close-on-exec, so child programs never get it. */
    console_log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (console_log < 0) {
      perror("embed: cannot open the console log");
      return 2;
    }
  }
  /* A GUI names itself as R does; a script runner is known by its own name. */
  char *args[] = {gui ? "R" : argv[0], "--vanilla", "--silent", "--no-echo"};
  if (gui) R_SignalHandlers = 0;
  Rf_initialize_R(4, args);
  if (gui) {
    /* No console FILE streams: all console text through the callback. */
    R_Outputfile = NULL;
    R_Consolefile = NULL;
    ptr_R_WriteConsole = NULL;
    ptr_R_WriteConsoleEx = write_console;
  }
  R_Interactive = FALSE;
  setup_Rmainloop();

  SEXP call = PROTECT(Rf_lang2(Rf_install("source"), Rf_mkString(argv[2])));
  int failed = 0;
  R_tryEval(call, R_GlobalEnv, &failed);
  UNPROTECT(1);
  Rf_endEmbeddedR(0);
  return failed ? 1 : 0;
}
