// ThreadSanitizer only: libnng is not instrumented, so the atomic reference counts it uses to
// share a message between its own threads are invisible, and its internal frees and copies of
// such messages show up as races between nng's threads. Those reports are suppressed by module.
// The pattern matches any frame of a report, so it would also hide a race in this library's code
// that runs on nng's threads (cbRx/cbTx/PostCall); that code only reads what is fixed before the
// channel opens, and suites run without this file showed no report involving it.
extern "C" const char* __tsan_default_suppressions() { return "race:libnng.so.1\n"; }
