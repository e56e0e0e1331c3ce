// The sockets of kxcard's web server on Windows: the few calls in which Winsock and BSD sockets
// differ (posix/net_os.h is the other form). CMake puts one of the two on the include path.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

namespace kxcard::os {

using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kShutWrite = SD_SEND;

inline bool StartSockets() {
  WSADATA Data;
  return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
}

inline Socket NonBlocking(Socket S) {
  u_long On = 1;
  if (S != INVALID_SOCKET && ioctlsocket(S, FIONBIO, &On) != 0) {
    closesocket(S);
    return INVALID_SOCKET;
  }
  return S;
}

inline Socket NewSocket(int Family, int Type) { return NonBlocking(::socket(Family, Type, 0)); }
inline Socket AcceptSocket(Socket Listener) { return NonBlocking(::accept(Listener, nullptr, nullptr)); }
inline void CloseSocket(Socket S) { ::closesocket(S); }

inline long Receive(Socket S, char *Buffer, std::size_t Size) { return ::recv(S, Buffer, static_cast<int>(Size), 0); }
inline long Send(Socket S, const char *Data, std::size_t Size) { return ::send(S, Data, static_cast<int>(Size), 0); }
inline int PollSockets(pollfd *Fds, std::size_t Count, int TimeoutMs) {
  return ::WSAPoll(Fds, static_cast<ULONG>(Count), TimeoutMs);
}

// How the last call failed.
inline bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
inline bool Interrupted() { return WSAGetLastError() == WSAEINTR; }
inline bool OutOfDescriptors() { return WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS; }

// No other socket may bind the port while this one holds it.
inline void ReservePort(Socket S) {
  const BOOL One = TRUE;
  ::setsockopt(S, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&One), sizeof One);
}

}  // namespace kxcard::os
