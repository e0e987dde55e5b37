/*
 * Puts a policy check into libcurl's open-socket hook. The callback turns the address libcurl has
 * picked into a numeric host and port, asks CheckDial about it and opens a socket only when the
 * answer is a nil Error. A refusal travels back through the Error pointer that was registered as
 * the callback's client data.
 */
#include "platform/curl_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/checkpoint.h"

namespace zb::platform {
namespace {

curl_socket_t OpenCheckedSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* refused = static_cast<Error*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (addr->family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  } else if (addr->family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  } else {
    // Unix sockets and other families are not dials the checkpoint knows.
    if (refused) *refused = NewError("dial: unsupported address family");
    return CURL_SOCKET_BAD;
  }
  // The check runs before socket(), so a refused dial leaves no descriptor to close.
  if (Error err = CheckDial("tcp", JoinHostPort(host, port))) {
    if (refused) *refused = err;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC at creation leaves no gap in which another thread's fork and exec could inherit
  // the descriptor.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

void RouteCurlDialsThroughCheckpoint(CURL* easy, Error* refused) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenCheckedSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(refused));
}

}  // namespace zb::platform
