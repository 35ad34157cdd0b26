#pragma once
// The machine's own network addresses, their order for display, and the listening socket.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// One address of one network adapter.
struct AdapterAddress {
  std::string address;           // IPv4 (or IPv6) address as text
  bool virtual_adapter = false;  // Hyper-V/WSL, VirtualBox, VMware, TAP/TUN, VPN, loopback
  bool default_route = false;    // the adapter holding the route to the outside
};

// Whether an adapter's description, name or interface type mark it as a virtual, tunnel or
// VPN adapter rather than a network card. `interface_type` is the IANA ifType (24 loopback,
// 131 tunnel, 23 PPP, 53 proprietary virtual); 0 when unknown.
bool is_virtual_adapter(std::string_view description, std::string_view name, unsigned interface_type);

// The IPv4 addresses of the adapters that are up, as the system reports them (Windows:
// GetAdaptersAddresses, the default route from GetBestInterface; elsewhere getifaddrs, no
// default route known). Empty when the system cannot tell.
std::vector<AdapterAddress> adapter_addresses();

// Usable addresses, best first, duplicates once: those of physical adapters before those of
// virtual ones, and within each the default-route adapter's first; then 192.168.0.0/16, then
// 172.16.0.0/12, then 10.0.0.0/8, then the rest, each by text. Not usable: what does not
// parse as an address, loopback, link-local, multicast, unspecified, 198.18.x.x and 198.19.x.x.
// Never empty: "127.0.0.1" when nothing is left.
std::vector<std::string> rank_addresses(const std::vector<AdapterAddress>& addresses);

// Whether `address` (a peer's address as text) is one of this machine's own: loopback or
// any adapter's address, virtual ones included.
bool is_own_address(std::string_view address);

// The names of this machine that a browser on the network may use to reach it: the host name
// and its fully qualified form (Windows: the DNS host name, the fully qualified DNS name and
// the NetBIOS name; elsewhere gethostname and its canonical name), each once.
std::vector<std::string> machine_host_names();

// Makes a listening socket exclusive before it is bound: on Windows SO_EXCLUSIVEADDRUSE, so
// that no other program can bind the same port beside it; nothing elsewhere.
void claim_listening_socket(std::uintptr_t socket);

// Throws the error of a failed bind of `port` with the system error `code` (as the socket
// layer reported it): for a port in use the message
// "端口 {port} 已被占用：Tarnwick 可能已在运行，或有其他程序使用该端口", else the system's text.
[[noreturn]] void throw_bind_error(int code, int port);

}  // namespace tarnwick::platform
