#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/encoding.h"
#include "platform/file.h"
#include "platform/tcp.h"
#include "platform/test_loopback.h"
#include "platform/test_pattern.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

using testing::patternBytes;

std::unique_ptr<File> fileWith(testing::TempDir& dir, const std::string& data) {
  const std::string path = dir.file("data.bin");
  auto w = File::createNew(path, 0600);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->write(bytesOf(data)));
  EXPECT_TRUE((*w)->close());
  auto r = File::openRead(path);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

// Far more than the socket buffers hold and no multiple of a piece, from a position past the
// start: every byte after it arrives once and in order, and the end of the file answers 0.
TEST(TcpSendFile, SendsTheFileFromItsPositionToItsEnd) {
  testing::TempDir dir;
  const std::string data = patternBytes(9 * 1024 * 1024 + 4099);
  auto file = fileWith(dir, data);
  ASSERT_TRUE(file);
  std::uint8_t skipped[100];
  ASSERT_EQ((*file).read(skipped).value(), sizeof skipped);

  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.client && pair.accepted);
  std::string got;
  std::thread reader([&] {
    pair.accepted->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    std::vector<std::uint8_t> b(64 * 1024);
    for (;;) {
      auto n = pair.accepted->read(b);
      if (!n || *n == 0) return;
      got.append(reinterpret_cast<char*>(b.data()), *n);
    }
  });
  pair.client->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::size_t sent = 0;
  for (;;) {
    auto n = pair.client->sendFile(*file, 256 * 1024);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    EXPECT_LE(*n, 256u * 1024);
    sent += *n;
  }
  pair.client->shutdown();
  reader.join();
  EXPECT_EQ(sent, data.size() - sizeof skipped);
  EXPECT_TRUE(got == data.substr(sizeof skipped)) << got.size() << " bytes arrived";
}

// A receiver that has gone makes the send fail, on time, rather than wait or end the program.
TEST(TcpSendFile, PeerThatHasGoneFailsTheSend) {
  testing::TempDir dir;
  auto file = fileWith(dir, patternBytes(32 * 1024 * 1024));
  ASSERT_TRUE(file);
  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.client && pair.accepted);
  ASSERT_TRUE(pair.accepted->close());
  pair.client->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = pair.client->sendFile(*file, 256 * 1024);
  ASSERT_FALSE(n) << "the whole file went to a closed peer";
  EXPECT_EQ(n.error().message().find("i/o timeout"), std::string::npos) << n.error().message();
}

}  // namespace
}  // namespace korvane::platform
