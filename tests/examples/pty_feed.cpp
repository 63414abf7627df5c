// pty_feed <text> <timeout s> <program> [args...]: runs the program with "{pty}" in its arguments
// replaced by the name of a fresh pseudo-terminal, waits until the program says "reading" on
// standard error, writes the text to the terminal's master side and waits (bounded) for the
// program to exit. Exit 0 when it exited 0 and its standard output contains the text.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <text> <timeout s> <program> [args...]\n", argv[0]);
    return 2;
  }
  const std::string text = argv[1];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  int master = -1;
  int slave = -1;
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(master);
    ::close(slave);
    std::vector<std::string> args(argv + 3, argv + argc);
    std::vector<char*> cargs;
    for (auto& a : args) {
      if (a == "{pty}") a = name;
      cargs.push_back(&a[0]);
    }
    cargs.push_back(nullptr);
    ::execvp(cargs[0], cargs.data());
    std::perror("execvp");
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string so;
  std::string se;
  bool fed = false;
  bool out_open = true;
  bool err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) continue;
    char buf[4096];
    if (p[0].revents) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) so.append(buf, static_cast<size_t>(n)); else out_open = false;
    }
    if (p[1].revents) {
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n > 0) se.append(buf, static_cast<size_t>(n)); else err_open = false;
    }
    // The program flushes the line when it opens it: feed only once it is reading.
    if (!fed && se.find("reading") != std::string::npos) {
      if (::write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
      fed = true;
    }
  }
  int status = 0;
  if (out_open || err_open) {
    std::fprintf(stderr, "pty_feed: timeout\n");
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, &status, 0);
  std::fprintf(stderr, "--- stdout:\n%s--- stderr:\n%s---\n", so.c_str(), se.c_str());
  if (!fed) {
    std::fprintf(stderr, "pty_feed: the program never said \"reading\"\n");
    return 1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pty_feed: program status %d\n", status);
    return 1;
  }
  if (so.find(text) == std::string::npos) {
    std::fprintf(stderr, "pty_feed: the text did not reach standard output\n");
    return 1;
  }
  return 0;
}
