#pragma once
// The small TCP layer shared by the Connector client, the Connector search and the simulator:
// an owning socket that is closed on every path, connecting with a time-out, socket time-outs,
// and writing with MSG_NOSIGNAL. Every error is the operator-facing text of the exchange.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace mirvek::connector {

inline constexpr std::string_view kErrBadAddress = "indirizzo non valido: {}";
inline constexpr std::string_view kErrUnresolved = "indirizzo non risolto";
inline constexpr std::string_view kErrConnect = "connessione rifiutata: {}";

// An owned socket, closed when dropped.
using Socket = UniqueFd;

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves host and port (as "host:port" would read) and keeps only the first address.
// Errors: "indirizzo non valido: {}" (the resolver's text) or "indirizzo non risolto".
Result<SocketAddress> resolve_first(std::string_view host, std::uint16_t port);

// Opens a TCP connection within `timeout`. Error: "connessione rifiutata: {}" (the system's text).
Result<Socket> connect_within(const SocketAddress& to, std::chrono::milliseconds timeout);

// Resolve the first address, then connect to it.
Result<Socket> open_connection(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

// SO_SNDTIMEO / SO_RCVTIMEO. The error is the system's text alone; callers add their context.
Status set_send_timeout(const Socket& s, std::chrono::milliseconds timeout);
Status set_receive_timeout(const Socket& s, std::chrono::milliseconds timeout);

// Writes every byte (MSG_NOSIGNAL, retrying after EINTR). The error is the system's text alone.
Status send_all(const Socket& s, std::string_view bytes);

}  // namespace mirvek::connector
