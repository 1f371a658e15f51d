#pragma once
// Plain-http origins on the user's own network that may receive a bearer: the address of his
// own model server, typed by him. Only private and link-local IP addresses qualify; any other
// plain-http address still never gets a bearer.
#include <string>
#include <string_view>

namespace kelvory::http {

// Loopback, or a private or link-local address written as an IP (10/8, 172.16/12, 192.168/16,
// 169.254/16, fc00::/7, fe80::/10). Names other than "localhost" are not resolved: false.
bool is_private_host(std::string_view host);

// Lets send() put a bearer on plain-http requests to the origin of `url` (scheme, host, port)
// when its host is private. Returns false (and allows nothing) for any other address.
bool allow_private_origin(std::string_view url);

}  // namespace kelvory::http
