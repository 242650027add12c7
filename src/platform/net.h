// Network facts of this computer: interfaces with flags and addresses, and name resolution.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

struct InterfaceAddress {
  std::string ip;   // textual address without zone or prefix ("192.168.1.5", "fe80::1")
  int prefixLength = 0;
  bool ipv6 = false;
};

struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool multicast = false;
  std::vector<InterfaceAddress> addresses;
};

Result<std::vector<NetInterface>> listInterfaces();

// Resolves a host name with the system resolver; addresses in textual form, IPv4 first.
// A failed lookup's text contains "no such host".
Result<std::vector<std::string>> lookupHost(const std::string& host);

}  // namespace korvane::platform
