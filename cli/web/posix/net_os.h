// The sockets of kxcard's web server on POSIX: the few calls in which BSD sockets and Winsock
// differ (win32/net_os.h is the other form). CMake puts one of the two on the include path.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kxcard::os {

using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kShutWrite = SHUT_WR;

inline bool StartSockets() { return true; }

// Non-blocking, and not inherited by programs kxcard might start.
inline Socket NewSocket(int Family, int Type) { return ::socket(Family, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }
inline Socket AcceptSocket(Socket Listener) { return ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
inline void CloseSocket(Socket S) { ::close(S); }

inline long Receive(Socket S, char *Buffer, std::size_t Size) { return ::recv(S, Buffer, Size, 0); }
// A peer that has gone is an error of the call, not a SIGPIPE.
inline long Send(Socket S, const char *Data, std::size_t Size) { return ::send(S, Data, Size, MSG_NOSIGNAL); }
inline int PollSockets(pollfd *Fds, std::size_t Count, int TimeoutMs) { return ::poll(Fds, Count, TimeoutMs); }

// How the last call failed.
inline bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline bool Interrupted() { return errno == EINTR; }
inline bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM; }

// Lets a restart bind while the last run's connections linger; unlike SO_REUSEPORT it never lets a
// second listener share the port.
inline void ReservePort(Socket S) {
  const int One = 1;
  ::setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
}

}  // namespace kxcard::os
