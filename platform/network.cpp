/*
 * Gathers the machine's up IPv4 adapter addresses, marks which adapters are virtual, orders the
 * usable addresses for display, tells whether a peer address is the machine's own, collects host
 * names, and handles listening-socket exclusivity and bind errors. adapter_addresses tags each
 * address through is_virtual_adapter and, on Windows, the best outward interface. rank_addresses
 * then filters those entries through address_rank and sorts them by a three-part key. No state is
 * kept between calls, so is_own_address queries the adapters anew each time.
 */
#include "platform/network.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "platform/errors.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include "platform/text.h"
#else
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

namespace tarnwick::platform {

namespace {

// Words (letters only: "docker0" holds "docker") in an adapter's description or name that
// mark it as virtual.
constexpr std::string_view VIRTUAL_WORDS[] = {
    "hyper", "vethernet", "wsl", "virtualbox", "vmware", "vmnet", "tap", "tun", "wintun",
    "vpn", "virtual", "loopback", "pseudo", "docker", "wireguard", "tailscale", "zerotier",
    "openvpn", "npcap", "veth", "br", "virbr", "lo",
};

// Splits the text into lowercased runs of letters and compares each whole run with VIRTUAL_WORDS,
// so "br0" matches "br" while "Broadcom" does not. In "Hyper-V Adapter" the run "hyper" is checked
// when '-' ends it, and the function returns true.
bool has_virtual_word(std::string_view text) {
  std::string word;
  auto check = [&] {
    bool found = std::find(std::begin(VIRTUAL_WORDS), std::end(VIRTUAL_WORDS), word) != std::end(VIRTUAL_WORDS);
    word.clear();
    return found;
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty() && check()) {
      return true;
    }
  }
  // A run that reaches the end of the text has no following character to trigger the check.
  return !word.empty() && check();
}

// The order of an address inside its adapter group; -1 when it is not usable.
int address_rank(const std::string& text) {
  unsigned char v4[4];
  unsigned char v6[16];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    if (v4[0] == 127) return -1;                                       // loopback
    if (v4[0] == 169 && v4[1] == 254) return -1;                       // link-local
    if (v4[0] >= 224 && v4[0] <= 239) return -1;                       // multicast
    if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return -1;  // unspecified
    if (v4[0] == 198 && (v4[1] == 18 || v4[1] == 19)) return -1;       // benchmark range
    if (v4[0] == 192 && v4[1] == 168) return 0;
    if (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) return 1;
    if (v4[0] == 10) return 2;
    return 10;
  }
  // IPv6 parsing is tried only when the IPv4 parse fails, and every usable IPv6 address ranks 10.
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static const unsigned char any[16] = {};
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, any) || std::equal(v6, v6 + 16, loopback)) return -1;
    if (v6[0] == 0xff) return -1;                                      // multicast
    if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return -1;            // link-local
    return 10;
  }
  return -1;
}

}  // namespace

bool is_virtual_adapter(std::string_view description, std::string_view name, unsigned interface_type) {
  // A listed interface type marks the adapter virtual whatever its names say; type 0 never matches
  // here and leaves the decision to the words.
  if (interface_type == 24 || interface_type == 131 || interface_type == 23 || interface_type == 53) {
    return true;
  }
  return has_virtual_word(description) || has_virtual_word(name);
}

std::vector<std::string> rank_addresses(const std::vector<AdapterAddress>& addresses) {
  std::map<std::string, std::tuple<int, int, int>> best;  // address -> its best key
  for (const auto& entry : addresses) {
    const int rank = address_rank(entry.address);
    if (rank < 0) continue;
    const auto key = std::make_tuple(entry.virtual_adapter ? 1 : 0, entry.default_route ? 0 : 1, rank);
    auto [it, inserted] = best.emplace(entry.address, key);
    // An address reported by several adapters keeps its best key and appears once.
    if (!inserted) it->second = std::min(it->second, key);
  }
  std::vector<std::pair<std::tuple<int, int, int>, std::string>> ranked;
  for (const auto& [text, key] : best) ranked.emplace_back(key, text);
  // Pairs compare the key first and the text second, so equal keys fall back to text order.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> result;
  for (auto& entry : ranked) result.push_back(std::move(entry.second));
  if (result.empty()) result.push_back("127.0.0.1");
  return result;
}

std::vector<AdapterAddress> adapter_addresses() {
  std::vector<AdapterAddress> result;
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // GetAdaptersAddresses writes the needed size into size when the buffer is too small, so each
  // retry grows the buffer. After four overflows, or on any other error, the list is empty.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return result;
  // The interface that would carry traffic to the outside (no packet is sent).
  DWORD best = 0;
  IN_ADDR outside{};
  inet_pton(AF_INET, "8.8.8.8", &outside);
  // When no best interface is known, no address is marked default_route.
  const bool have_best = GetBestInterface(outside.S_un.S_addr, &best) == NO_ERROR;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const bool is_virtual = is_virtual_adapter(utf8_from_wide(adapter->Description ? adapter->Description : L""),
                                               utf8_from_wide(adapter->FriendlyName ? adapter->FriendlyName : L""),
                                               adapter->IfType);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      // Only IPv4 unicast entries that carry an address are kept, matching the AF_INET request.
      if (unicast->Address.lpSockaddr == nullptr || unicast->Address.lpSockaddr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* in = reinterpret_cast<sockaddr_in*>(unicast->Address.lpSockaddr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      result.push_back({text, is_virtual, have_best && adapter->IfIndex == best});
    }
  }
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // Only the interface name is known here, so type 0 is passed; loopback interfaces count as
    // virtual, and default_route stays false.
    result.push_back({text, loopback || is_virtual_adapter("", entry->ifa_name, 0), false});
  }
  freeifaddrs(list);
#endif
  return result;
}

bool is_own_address(std::string_view address) {
  const std::string text(address);
  if (text == "::1" || text == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1 && v4[0] == 127) return true;
  // Each call enumerates the adapters again; those entries are IPv4 only, so IPv6 text other than
  // "::1" never matches.
  for (const auto& entry : adapter_addresses()) {
    if (entry.address == text) return true;
  }
  return false;
}

std::vector<std::string> machine_host_names() {
  std::vector<std::string> names;
  // Keeps the first occurrence of each non-empty name, in the order found.
  auto add = [&names](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
#ifdef _WIN32
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNameNetBIOS}) {
    wchar_t buffer[256] = {};
    DWORD size = static_cast<DWORD>(std::size(buffer));
    // On success, size holds the characters written without the terminating zero; a name longer
    // than the buffer fails the call and is skipped.
    if (GetComputerNameExW(format, buffer, &size)) add(utf8_from_wide(std::wstring_view(buffer, size)));
  }
#else
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer keeps a final zero even when the name is
  // truncated.
  if (gethostname(buffer, sizeof buffer - 1) == 0) {
    add(buffer);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(buffer, nullptr, &hints, &found) == 0) {
      if (found && found->ai_canonname) add(found->ai_canonname);
      freeaddrinfo(found);
    }
  }
#endif
  return names;
}

void claim_listening_socket(std::uintptr_t socket) {
#ifdef _WIN32
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
#else
  (void)socket;
#endif
}

void throw_bind_error(int code, int port) {
#ifdef _WIN32
  // With SO_EXCLUSIVEADDRUSE a port held by another program answers "access denied".
  const bool in_use = code == WSAEADDRINUSE || code == WSAEACCES;
#else
  const bool in_use = code == EADDRINUSE;
#endif
  if (in_use) {
    throw std::runtime_error("端口 " + std::to_string(port) +
                             " 已被占用：Tarnwick 可能已在运行，或有其他程序使用该端口");
  }
  throw std::system_error(code, system_error_category(), "bind port " + std::to_string(port));
}

}  // namespace tarnwick::platform
