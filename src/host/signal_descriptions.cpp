/*
 * Turns a signal number into fixed English text through one switch, keeping no state; the strings
 * are literals, so callers may hold the pointer but must not free it.
 */
#include "host/signal_descriptions.h"

#include <signal.h>

namespace orvex::ostool {

const char* SignalDescription(int sig) {
  // Aliases such as SIGIOT (SIGABRT) and SIGPOLL (SIGIO) share a number on Linux; adding one as a
  // second label would not compile.
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    // Not every platform defines this signal, hence the guard.
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    // The suffix tells this uncatchable stop from the terminal's SIGTSTP below.
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    // Zero and real-time signals end here: 40 gives null, so test before printing.
    default: return nullptr;
  }
}

}  // namespace orvex::ostool
