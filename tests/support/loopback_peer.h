#pragma once
// Real TCP peers on 127.0.0.1 for the tests: a listener that runs a script for each connection,
// a Connector stand-in that answers commands, and the small socket pieces scripts are made of.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirvek::testing {

// A listening socket on 127.0.0.1 at `port`; with 0 the system picks a free port, which is
// written back into `port`. Throws when the socket cannot listen.
int listen_loopback(std::uint16_t& port);

// A loopback port on which nothing listens right now.
std::uint16_t free_port();

// Accepts connections one at a time and runs the script for each; the peer closes the socket
// after the script returns.
class ScriptedPeer {
 public:
  // The script gets the accepted socket and the connection's index (0-based).
  using Script = std::function<void(int fd, int index)>;

  explicit ScriptedPeer(Script script, std::uint16_t port = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

  // What a script chose to record (for example the request it read).
  void record(std::string text);
  std::vector<std::string> received() const;

 private:
  void run();

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Script pieces.
// One read: what arrived, or nothing at the end of the stream or on an error.
std::string read_some(int fd);
// One Connector command: reads until the text ends in its closing '#', the client stops, or
// nothing more comes for half a second.
std::string read_command(int fd);
// Sends all of `text` (MSG_NOSIGNAL), stopping quietly when the client has gone.
void send_text(int fd, std::string_view text);
// Blocks until the client closes its end (or resets it).
void wait_for_close(int fd);
// Makes the coming close a reset instead of an orderly end.
void reset_connection(int fd);

// A Connector stand-in: per connection it reads one command, records it and sends back the
// answer for it, then closes. With no answer (an empty one) it closes without a byte.
class CommandPeer {
 public:
  using Reply = std::function<std::string(const std::string& command)>;

  // Answers from the table filled by `reply(command, answer)`.
  CommandPeer();
  // Answers what `reply` makes of each command.
  explicit CommandPeer(Reply reply);
  CommandPeer(const CommandPeer&) = delete;
  CommandPeer& operator=(const CommandPeer&) = delete;

  // Sets the table's answer to `command`.
  void reply(const std::string& command, const std::string& answer);

  std::uint16_t port() const { return peer_.port(); }
  int connections() const { return peer_.connections(); }
  // The commands received, in order.
  std::vector<std::string> requests() const { return peer_.received(); }

 private:
  std::string answer_from_table(const std::string& command) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> table_;
  Reply reply_;
  ScriptedPeer peer_;
};

}  // namespace mirvek::testing
