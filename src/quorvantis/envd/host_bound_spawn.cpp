#include "quorvantis/envd/host_bound_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/environment/shell.hpp"

namespace quorvantis::envd {

namespace {

// Names the forking thread in the host's thread list (at most 15 characters).
constexpr const char* kForkerThreadName = "quorvantis-envd";

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls are
// made, since other threads' locks (the allocator's among them) were copied held.
struct ForkRequest {
  const char* path;
  char* const* argv;
  HostBoundStreams streams;
  // The write end of a close-on-exec pipe: it closes unread when the program starts, or carries
  // the errno of the failed start.
  int report;
  pid_t host;
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

[[noreturn]] void fail_in_child(int report, int error) {
  [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Moves `fd` onto `target`, keeping it open across the exec.
void place_in_child(int report, int fd, int target) {
  if (fd == target) {
    if (::fcntl(fd, F_SETFD, 0) != 0) fail_in_child(report, errno);
  } else if (::dup2(fd, target) < 0) {
    fail_in_child(report, errno);
  }
}

// Lifts a descriptor above the standard three, so placing one stream cannot overwrite another.
int lift_in_child(int report, int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) fail_in_child(report, errno);
  return lifted;
}

[[noreturn]] void run_child(const ForkRequest& request) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(request.report, errno);
  // A host gone before the request took effect sends nothing: its child ends here instead.
  if (::getppid() != request.host) ::_exit(127);
  const int input = lift_in_child(request.report, request.streams.input);
  const int output = lift_in_child(request.report, request.streams.output);
  place_in_child(request.report, input, STDIN_FILENO);
  place_in_child(request.report, output, STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0) fail_in_child(request.report, errno);
  if (null != STDERR_FILENO) {
    place_in_child(request.report, null, STDERR_FILENO);
    ::close(null);
  }
  // SIGPIPE at its default even when the host ignores it, then no blocked signals (the forking
  // thread blocks them all).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(request.path, request.argv);
  fail_in_child(request.report, errno);
}

// The one thread that forks host-bound children. The kill the children ask for comes when their
// forking thread ends, so it must live as long as the process: it is started on first use, never
// joined and never destroyed (it may still wait here while the process exits). A process forked
// from this one starts a forker of its own, as this thread is gone there.
class Forker {
 public:
  // The forker, started by the first call; a start that failed is tried again by the next.
  static std::expected<Forker*, int> get() {
    static async::PerProcess<Forker> forker;
    int failed = 0;
    Forker* started = forker.get([&](Forker*) -> Forker* {
      auto* made = new Forker();
      try {
        std::thread thread([made] { made->serve(); });
        ::pthread_setname_np(thread.native_handle(), kForkerThreadName);
        thread.detach();
      } catch (const std::system_error& error) {
        delete made;
        failed = error.code().value();
        return nullptr;
      }
      return made;
    });
    if (!started) return std::unexpected(failed);
    return started;
  }

  // Has the request forked and waits until it was.
  void fork(ForkRequest& request) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request.done; });
  }

 private:
  Forker() = default;

  void serve() {
    // Signals are the host's other threads' business; the children unblock them before the exec.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      ForkRequest* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      const pid_t pid = ::fork();
      if (pid == 0) run_child(*request);
      const int error = errno;
      std::lock_guard lock(mutex_);
      request->pid = pid;
      request->error = pid < 0 ? error : 0;
      request->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ForkRequest*> queue_;
};

}  // namespace

std::expected<pid_t, int> spawn_host_bound(const std::string& program, const std::vector<std::string>& args,
                                           HostBoundStreams streams) {
  auto forker = Forker::get();
  if (!forker) return std::unexpected(forker.error());
  auto report = environment::shell::make_pipe();
  if (!report) return std::unexpected(report.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ForkRequest request{
      .path = program.c_str(), .argv = argv.data(), .streams = streams, .report = report->second.get(), .host = ::getpid()};
  (*forker)->fork(request);
  // Only the child holds the write end now: the read sees its end at the exec, or the exec's error.
  report->second = environment::local_io::Fd();
  if (request.pid < 0) return std::unexpected(request.error);
  int error = 0;
  ssize_t read = 0;
  while ((read = ::read(report->first.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (read != static_cast<ssize_t>(sizeof error)) return request.pid;
  while (::waitpid(request.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

}  // namespace quorvantis::envd
