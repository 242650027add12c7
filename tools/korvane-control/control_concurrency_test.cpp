// Many devices registering at the same moment: each gets its own address and none is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "control_fixture.h"

namespace korvane::control {
namespace {

using testing::ControlFixture;

class ControlConcurrencyTest : public ControlFixture {};

TEST_F(ControlConcurrencyTest, HundredDevicesRegisteringAtOnceGetDistinctAddresses) {
  constexpr int kDevices = 100;
  auto first = mustRegister(signIn("team", "pw", "first", keys().PublicKey, true));

  std::vector<std::string> publicKeys;
  for (int i = 0; i < kDevices; ++i) publicKeys.push_back(keys().PublicKey);
  std::vector<types::RegisterResponse> answers(kDevices);
  std::vector<std::string> failures(kDevices);
  std::barrier start(kDevices);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kDevices; ++i) {
      threads.emplace_back([&, i] {
        auto r = signIn("team", "pw", "device-" + std::to_string(i), publicKeys[i]);
        start.arrive_and_wait();
        auto a = patientApi().Register(r);
        if (a) {
          answers[i] = std::move(*a);
        } else {
          failures[i] = a.error().message();
        }
      });
    }
  }
  std::set<std::string> addresses;
  std::set<std::string> ids;
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_EQ(failures[i], "") << "device " << i;
    addresses.insert(answers[i].Device.VirtualIP);
    ids.insert(answers[i].Device.ID);
  }
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kDevices));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDevices));

  // Nothing lost: the first device's next heartbeat lists every one of them, each with the
  // address it was given.
  auto all = patientApi().Register(sync(first));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::set<std::string> listed;
  for (const auto& p : all->Peers) listed.insert(p.ID + " " + p.VirtualIP);
  std::set<std::string> given;
  for (const auto& a : answers) given.insert(a.Device.ID + " " + a.Device.VirtualIP);
  EXPECT_EQ(listed, given);
  EXPECT_EQ(addresses.count(first.Device.VirtualIP), 0u);

  // Invites made at the same time are all different and all usable.
  std::vector<std::string> codes(10);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        auto inv = patientApi().CreateInvite(answers[i].Token);
        codes[i] = inv ? inv->Code : "";
      });
    }
  }
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ""), 0);
}

}  // namespace
}  // namespace korvane::control
