// dir_watch: logs the files created, modified and deleted in one directory, through zk_inotify.
//
//   dir_watch <directory> [--seconds N] [--until-deleted]
//     watches for N seconds (default 30) or until SIGINT; with --until-deleted it exits 0 as
//     soon as it has seen a file created, modified and deleted (1 if N seconds pass first).
//
// Events are chosen by letters, one per inotify bit: "n" IN_CREATE, "w" IN_CLOSE_WRITE (a file
// opened for writing was closed: one report per finished write, where IN_MODIFY, "c", reports
// every write call), "d" IN_DELETE, "m" IN_MOVED_FROM, "y" IN_MOVED_TO.
#include <zk/zk_asio.h>

#include <signal.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<unsigned> g_seen{0};  // bit 0 created, bit 1 modified, bit 2 deleted

void on_signal(int) { g_stop = true; }

// Runs on the watcher's own thread ("epoll_svc"); the result is ignored. May call AddWatch and
// RemoveWatch, but not Stop or the destructor (they join this thread).
int on_event(void* /*wd*/, void* /*user*/, const char* name, const char* letters, int mask) {
  const char* what = "changed";
  if (mask & IN_CREATE) {
    what = "created";
    g_seen |= 1;
  } else if (mask & IN_CLOSE_WRITE) {
    what = "modified";
    g_seen |= 2;
  } else if (mask & IN_DELETE) {
    what = "deleted";
    g_seen |= 4;
  } else if (mask & IN_MOVED_FROM) {
    what = "moved away";
  } else if (mask & IN_MOVED_TO) {
    what = "moved in";
  }
  std::printf("%s %s%s (letters \"%s\", mask 0x%x)\n", what, name, (mask & IN_ISDIR) ? "/" : "", letters,
              static_cast<unsigned>(mask));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <directory> [--seconds N] [--until-deleted]\n", argv[0]);
    return 2;
  }
  unsigned seconds = 30;
  bool until_deleted = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    if (std::strcmp(argv[i], "--until-deleted") == 0) until_deleted = true;
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  zk::asio::zk_inotify watcher;
  if (watcher.Start() != 0) {  // ERROR "inotify_init failed %d" says why
    std::fprintf(stderr, "cannot start the watcher\n");
    return 1;
  }
  // No polled path (nullptr, 0): only the kernel's events. 0 means the watch failed and an
  // ERROR "inotify_add_watch failed %d %s" line names the error number and the path.
  if (watcher.AddWatch(argv[1], "nwdmy", nullptr, on_event, nullptr, 0) == 0) {
    std::fprintf(stderr, "cannot watch %s\n", argv[1]);
    watcher.Stop();
    return 1;
  }
  std::printf("watching %s\n", argv[1]);
  std::fflush(stdout);

  for (unsigned i = 0; i < seconds * 10 && !g_stop; ++i) {
    if (until_deleted && g_seen == 7) break;
    zk::osal::sleep_ms(100);
  }
  // Stop joins the watcher's thread: after it, no callback runs any more.
  watcher.Stop();
  const bool ok = !until_deleted || g_seen == 7;
  x_log_flush(1000);
  return ok ? 0 : 1;
}
