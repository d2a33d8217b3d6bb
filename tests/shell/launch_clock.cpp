// launch_clock <report> <program> [args...]
// Runs the program (same environment, same output) and, once it has ended, writes into <report>
//   exit <code> wall_ms <n> cpu_ms <n> runqueue_ms <n>
// : how long it took, and how much of that its main thread spent on a processor and waiting for
// one (-1 when the kernel does not tell). Ends with the program's code (128 + signal if killed).
// On a loaded machine a launch waits for a processor far longer than on a quiet one; what is left
// (wall - cpu - runqueue) is the time it waited by itself (a sleep, a peer, a time-out), which a
// test can bound whatever the load. Killed, it takes the program with it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: launch_clock <report> <program> [args...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("launch_clock: fork");
    return 127;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execvp(argv[2], argv + 2);
    std::perror("launch_clock: exec");
    _exit(127);
  }
  // Ended but not yet reaped: its scheduler figures can still be read.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    std::perror("launch_clock: wait");
    return 127;
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  long long cpu_ns = -1;
  long long runqueue_ns = -1;
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  if (!(schedstat >> cpu_ns >> runqueue_ns)) cpu_ns = runqueue_ns = -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto ms = [](long long ns) { return ns < 0 ? -1 : ns / 1'000'000; };
  std::ofstream report(argv[1]);
  report << "exit " << code << " wall_ms "
         << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " cpu_ms " << ms(cpu_ns)
         << " runqueue_ms " << ms(runqueue_ns) << "\n";
  return report.flush() ? code : 127;
}
