// Who kxcard's web server answers, as pure functions: which address is the loopback, which Host
// header names this server, and which origin may read the stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kxcard {

// 127.0.0.0/8, ::1 or localhost.
bool IsLoopback(std::string_view Address);

// True when a request's Host header names this server: localhost, 127.0.0.1, [::1] or the
// address the request came in on (LocalAddress, as the socket gives it), with the port (which
// a browser leaves out for port 80). A name that only resolves here, as in DNS rebinding, never
// passes.
bool HostAllowed(std::string_view Host, std::string_view LocalAddress, int Port);

// The value for Access-Control-Allow-Origin: the request's Origin when it is one of Allowed
// exactly, else empty (no CORS header).
std::string AllowedOrigin(std::string_view Origin, const std::vector<std::string> &Allowed);

// Whether a request with this Origin header may take a place among the clients of the stream: one
// without the header (not a browser), one from this server's own page (http://HOST, HOST the
// request's Host, which passed HostAllowed) or one of Allowed. A foreign page could not read the
// stream anyway; it must not hold a place that the allowed pages then lack.
bool OriginAdmitted(bool HasOrigin, std::string_view Origin, std::string_view Host,
                    const std::vector<std::string> &Allowed);

// An ORIGIN of --allow-origin: scheme http or https, a host and an optional port, nothing more.
bool IsOrigin(std::string_view Text);

}  // namespace kxcard
