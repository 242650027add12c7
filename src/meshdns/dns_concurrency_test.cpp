// Table replacement racing with queries and lookups, and Close racing with both; run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "meshdns/dns.h"
#include "meshdns/test_client.h"

namespace korvane::meshdns {
namespace {

using testing::Bytes;

// Two tables that give every name a different address; a reader must see one or the other.
std::map<std::string, std::string> table(int generation) {
  const std::string last = generation == 0 ? "1" : "2";
  return {{"laptop", "100.64.0." + last}, {"Bücher", "100.64.1." + last}, {"phone", "100.64.2." + last}};
}

TEST(ConcurrencyTest, QueriesSeeWholeTablesWhileSetRuns) {
  auto server = Server::New();
  server->Set(table(0));
  auto addr = server->listenOn({});
  ASSERT_TRUE(addr.has_value()) << addr.error().message();

  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; !done.load(); ++i) server->Set(table(i % 2));
  });

  std::vector<std::jthread> readers;
  std::atomic<int> mismatches{0};
  std::atomic<int> answered{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      testing::Client client(*addr);
      const std::string names[] = {"laptop.tsaly", "xn--bcher-kva.tsaly", "BÜCHER.tsaly", "phone.tsaly"};
      for (int i = 0; i < 200; ++i) {
        const auto& name = names[(i + r) % 4];
        Bytes q = testing::query(name, {.id = static_cast<std::uint16_t>(i)});
        auto reply = client.exchange(q);
        if (!reply) {
          mismatches.fetch_add(1);
          return;
        }
        // Every published name is answered, from one table or the other.
        if (reply->size() != q.size() + 16 || (*reply)[3] != 0x80) {
          mismatches.fetch_add(1);
          continue;
        }
        const auto last = reply->back();
        const auto third = (*reply)[reply->size() - 2];
        const int want = name.starts_with("laptop") ? 0 : name.starts_with("phone") ? 2 : 1;
        if ((last != 1 && last != 2) || third != want) mismatches.fetch_add(1);
        answered.fetch_add(1);
      }
    });
  }
  // Direct lookups race with the writer too.
  for (int i = 0; i < 2000; ++i) {
    auto ip = server->Lookup("bücher");
    ASSERT_TRUE(ip.has_value());
    EXPECT_TRUE((*ip)[3] == 1 || (*ip)[3] == 2);
  }
  readers.clear();
  done.store(true);
  writer.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(answered.load(), 600);
  EXPECT_TRUE(server->Close().has_value());
}

TEST(ConcurrencyTest, CloseRacesWithQueriesSetAndAnotherClose) {
  for (int round = 0; round < 20; ++round) {
    auto server = Server::New();
    server->Set(table(0));
    auto addr = server->listenOn({});
    ASSERT_TRUE(addr.has_value());
    std::jthread sender([&] {
      // Fire and forget: the responder may be gone before it answers.
      auto local = platform::resolveUdpAddress("127.0.0.1:0");
      auto socket = platform::UdpSocket::bind(*local);
      ASSERT_TRUE(socket.has_value());
      const auto to = *platform::resolveUdpAddress(*addr);
      for (int i = 0; i < 50; ++i) (void)(*socket)->sendTo(testing::query("laptop.tsaly"), to);
    });
    std::jthread setter([&] {
      for (int i = 0; i < 50; ++i) server->Set(table(i % 2));
    });
    std::jthread closer([&] { EXPECT_TRUE(server->Close().has_value()); });
    EXPECT_TRUE(server->Close().has_value());
    closer.join();
    sender.join();
    setter.join();
    EXPECT_FALSE(server->Listen().has_value());
  }
}

}  // namespace
}  // namespace korvane::meshdns
