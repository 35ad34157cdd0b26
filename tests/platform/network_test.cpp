// Which adapters count as virtual, and the order of the machine's addresses for display.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/network.h"

namespace tarnwick {
namespace {

using platform::AdapterAddress;

// A case is virtual by its description, by its name, or by its type number alone, as with the PPP
// case. "tap" counts only as a whole word, so "Tapestry" stays physical, and docker0 is recognised
// by name with no description or type.
TEST(AdapterKind, VirtualTunnelAndVpnAdaptersAreRecognised) {
  struct Case {
    const char* description;
    const char* name;
    unsigned type;
    bool is_virtual;
  };
  const Case cases[] = {
      {"Realtek PCIe GbE Family Controller", "以太网", 6, false},
      {"Intel(R) Wi-Fi 6 AX201 160MHz", "WLAN", 71, false},
      {"Hyper-V Virtual Ethernet Adapter", "vEthernet (WSL)", 6, true},
      {"Hyper-V Virtual Ethernet Adapter #2", "vEthernet (Default Switch)", 6, true},
      {"VirtualBox Host-Only Ethernet Adapter", "以太网 2", 6, true},
      {"VMware Virtual Ethernet Adapter for VMnet8", "VMware Network Adapter VMnet8", 6, true},
      {"TAP-Windows Adapter V9", "以太网 3", 6, true},
      {"Wintun Userspace Tunnel", "OpenVPN Wintun", 53, true},
      {"Some corporate client", "CorpNet", 23, true},  // PPP
      {"Software Loopback Interface 1", "Loopback Pseudo-Interface 1", 24, true},
      {"Microsoft Teredo Tunneling Adapter", "Teredo", 131, true},
      {"", "docker0", 0, true},
      {"", "eth0", 0, false},
      {"Qualcomm Atheros Network Adapter", "Tapestry Office", 6, false},  // "tap" only as a word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_virtual_adapter(c.description, c.name, c.type), c.is_virtual)
        << c.description << " / " << c.name;
  }
}

TEST(AddressRanking, PhysicalBeforeVirtualDefaultRouteFirst) {
  struct Case {
    const char* what;
    std::vector<AdapterAddress> adapters;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the Hyper-V switch beside the office LAN",
       {{"172.27.160.1", true, false}, {"10.20.1.15", false, true}},
       {"10.20.1.15", "172.27.160.1"}},
      {"the default-route adapter before another physical one",
       {{"192.168.56.1", false, false}, {"10.20.1.15", false, true}},
       {"10.20.1.15", "192.168.56.1"}},
      {"a VPN holding the default route stays after the LAN card",
       {{"10.8.0.6", true, true}, {"192.168.1.20", false, false}},
       {"192.168.1.20", "10.8.0.6"}},
      {"private ranges, then public, each by text, within a group",
       {{"10.0.0.5", false, false}, {"172.20.1.2", false, false}, {"192.168.1.9", false, false},
        {"192.168.1.10", false, false}, {"8.8.4.4", false, false}},
       {"192.168.1.10", "192.168.1.9", "172.20.1.2", "10.0.0.5", "8.8.4.4"}},
      {"unusable addresses are dropped, loopback fallback",
       {{"127.0.0.1", true, false}, {"169.254.3.4", false, false}, {"198.18.0.1", false, false},
        {"0.0.0.0", false, false}, {"224.0.0.1", false, false}, {"not an address", false, false}},
       {"127.0.0.1"}},
      {"one address seen twice keeps its best place",
       {{"192.168.1.20", true, false}, {"10.0.0.7", false, false}, {"192.168.1.20", false, true}},
       {"192.168.1.20", "10.0.0.7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::rank_addresses(c.adapters), c.expected) << c.what;
}

TEST(AddressRanking, OwnAddressesIncludeEveryAdapter) {
  // Both loopback forms count as the machine's own, as does every address its adapters report.
  EXPECT_TRUE(platform::is_own_address("127.0.0.1"));
  EXPECT_TRUE(platform::is_own_address("::1"));
  for (const auto& own : platform::adapter_addresses()) {
    EXPECT_TRUE(platform::is_own_address(own.address)) << own.address;
  }
  EXPECT_FALSE(platform::is_own_address("203.0.113.77"));  // documentation range, nobody's
}

TEST(ListeningSocket, PortInUseSaysSoInChinese) {
#ifdef _WIN32
  const int in_use = 10048;  // WSAEADDRINUSE
#else
  const int in_use = EADDRINUSE;
#endif
  try {
    // The error code for an address in use is mapped to a Chinese message that names the port.
    platform::throw_bind_error(in_use, 5320);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "端口 5320 已被占用：Tarnwick 可能已在运行，或有其他程序使用该端口");
  }
}

}  // namespace
}  // namespace tarnwick
