// The operating system's side of a running tunnel, around the engine: the adapter's address,
// routes into the adapter, host routes that keep the physical gateway, the inbound rule, and
// sharing this computer's connection with the mesh. One implementation per system (Windows
// tools, Linux ip/nft); the tunnel driver calls them in a fixed order with its lock held, so
// implementations need no lock of their own for that caller.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::wg {

class NetworkSettings {
 public:
  virtual ~NetworkSettings() = default;
  // Gives adapter `name` the address `cidr` ("100.64.0.7/32"). Errors: "地址 <cidr>: <cause>"
  // for text that is not CIDR (before any command runs), else the system's failure worded
  // for the user.
  virtual Status setInterfaceAddress(const std::string& name, const std::string& cidr) = 0;
  // Routes `prefix` into adapter `name`; a route that is already there is success.
  virtual Status addRoute(const std::string& name, const std::string& prefix) = 0;
  // Removes that route; failures are not reported.
  virtual void deleteRoute(const std::string& name, const std::string& prefix) = 0;
  // Lets the mesh reach this computer's tunnel address; failures are not reported. The driver
  // calls syncNAT right after it, and an implementation may make both changes there.
  virtual void allowFirewall(const std::string& name, const std::string& cidr) = 0;
  // Keeps each IP address of `ips` on the physical default gateway (host routes).
  virtual Status installBypass(const std::vector<std::string>& ips) = 0;
  // Turns forwarding and the NAT for the mesh range on or off.
  virtual Status syncNAT(bool enable) = 0;
  // The engine on adapter `name` has been closed: what belonged to that tunnel and does not
  // vanish with the adapter is cleared here, where the system keeps such state per tunnel.
  // Never fails.
  virtual void adapterClosed(const std::string& name) = 0;
};

}  // namespace korvane::wg
