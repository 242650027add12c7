// A korvane-control on 127.0.0.1 and a port the system picks, with its database in a scratch
// folder, for the tests; and helpers that register devices through the client's own API.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/api.h"
#include "client/keys.h"
#include "platform/http.h"
#include "platform/test_temp_dir.h"
#include "server.h"
#include "service.h"

namespace korvane::control::testing {

// Cheap hashes: the tests are about behaviour, not cost.
inline constexpr int kTestIterations = 1000;

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override { startControl(); }
  void TearDown() override { stopControl(); }

  void startControl(ServerOptions serverOptions = {}) {
    ServiceOptions o;
    o.databasePath = dir_.file("control.db");
    o.passwordIterations = kTestIterations;
    o.clock = clock_;
    o.relay = relay_;
    o.relaySecret = relaySecret_;
    auto s = Service::open(o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    service_ = std::move(*s);
    serverOptions.port = port_;
    server_ = std::make_unique<Server>(*service_, serverOptions);
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  void stopControl() {
    server_.reset();
    service_.reset();
  }

  client::API api() const { return client::NewAPI(server_->url()); }
  // For bursts on a loaded machine under a sanitizer, where a request may queue for longer
  // than the client's usual time-out; what is checked is the outcome, not the time.
  client::API patientApi() const {
    return client::API{server_->url(), platform::newHttpClient(std::chrono::minutes(5))};
  }

  static client::KeyPair keys() {
    auto k = client::GenerateKeyPair();
    EXPECT_TRUE(k.has_value());
    return k.value_or(client::KeyPair{});
  }

  // A sign-in (or sign-up) request as the client's join makes it.
  static types::RegisterRequest signIn(const std::string& user, const std::string& password,
                                       const std::string& device, const std::string& publicKey,
                                       bool create = false) {
    types::RegisterRequest r;
    r.Username = user;
    r.Password = password;
    r.CreateAccount = create;
    r.Name = device;
    r.PublicKey = publicKey;
    r.Endpoints = {"192.0.2.10:51820"};
    r.ExitNodeSet = true;
    r.RoutesSet = true;
    return r;
  }

  // The heartbeat's request for a device that signed in and got `answer`.
  static types::RegisterRequest sync(const types::RegisterResponse& answer) {
    types::RegisterRequest r;
    r.Token = answer.Token;
    r.Name = answer.Device.Name;
    r.PublicKey = answer.Device.PublicKey;
    r.DeviceID = answer.Device.ID;
    r.Endpoints = answer.Device.Endpoints;
    r.ExitNodeSet = true;
    r.ExitNode = answer.Device.ExitNode;
    r.RoutesSet = true;
    r.AdvertisedRoutes = answer.Device.Routes;
    return r;
  }

  types::RegisterResponse mustRegister(const types::RegisterRequest& r) {
    auto a = api().Register(r);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or(types::RegisterResponse{});
  }

  platform::testing::TempDir dir_;
  Clock clock_;
  // What the service announces; a derived fixture sets them before SetUp.
  std::string relay_;
  std::string relaySecret_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace korvane::control::testing
