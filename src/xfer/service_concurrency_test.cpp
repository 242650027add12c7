#include "xfer/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/test_access.h"
#include "xfer/test_support.h"

namespace korvane::xfer {
namespace {

using namespace std::chrono_literals;
using testing::filesIn;
using testing::MemorySource;
using testing::Pair;
using testing::patternBytes;
using testing::quickOptions;
using testing::header;
using testing::RawClient;
using testing::readAll;
using testing::waitFor;

Result<std::string> send(Service& from, const std::string& to, const std::string& name, const std::string& data,
                         std::size_t gateAt = std::string::npos, std::shared_ptr<MemorySource::Gate>* gate = nullptr) {
  auto src = std::make_unique<MemorySource>(data, gateAt);
  // The gate has to be fetched here, because the next statement moves the source into the service
  // and src is null afterwards.
  if (gate) *gate = src->gate();
  return from.Send(to, to == "127.0.0.2" ? "beta" : "alpha", name, std::move(src),
                   static_cast<std::int64_t>(data.size()));
}

TEST(Service, SendWaitAcceptAndSave) {
  Pair p(quickOptions(testing::freePort()));
  p.listen();
  // 3 MiB plus 17 is 3145745 bytes, an odd number, so a transfer in pieces of any even size ends
  // with a short piece.
  const std::string data = patternBytes(3 * 1024 * 1024 + 17);
  // The name carries a Windows-style folder, and the receiver is expected to list and save just
  // the last part, "report.bin", directly in its inbox.
  auto id = send(p.alpha, "127.0.0.2", "dir\\report.bin", data);
  ASSERT_TRUE(id) << id.error().message();

  auto waiting = p.received();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, "waiting");
  EXPECT_EQ(waiting->name, "report.bin");
  EXPECT_EQ(waiting->peer, "alpha");
  EXPECT_EQ(waiting->peerIP, "127.0.0.1");
  EXPECT_EQ(waiting->direction, "recv");
  EXPECT_EQ(waiting->total, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(waiting->id.size(), 16u);
  // The two ends describe the same moment differently: the sender's item is already "active" while
  // the receiver's still waits for a decision.
  auto sending = testing::findItem(p.alpha, *id);
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->status, "active");
  EXPECT_EQ(sending->direction, "send");
  EXPECT_EQ(sending->peer, "beta");
  EXPECT_EQ(sending->peerIP, "127.0.0.2");

  ASSERT_TRUE(p.beta.Accept(waiting->id));
  const Item got = p.finalOf(p.beta, waiting->id);
  const Item sent = p.finalOf(p.alpha, *id);
  EXPECT_EQ(got.status, "done") << got.error;
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.done, got.total);
  EXPECT_EQ(sent.status, "done") << sent.error;
  EXPECT_EQ(sent.done, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(filesIn(p.dirB.file("inbox")), std::vector<std::string>{"report.bin"});
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(readAll(p.dirB.file("inbox/report.bin")) == data);
}

// A source with a file behind it is sent from the file itself: over many pieces, and no
// multiple of one, every byte arrives once and in order.
// The hook of a waiting offer is told once, while the offer waits, with no lock of the service
// held: it may read the list, and an answer it gives at once is taken. An offer that automatic
// receiving takes is told to nobody.
TEST(Service, WaitingOfferIsToldOnceWithoutTheLock) {
  Options a = quickOptions(testing::freePort());
  Options b = a;
  // The hook is part of the options and so exists before the service it has to call. The pointer
  // starts out null and is filled in once the pair is built.
  std::atomic<Service*> receiver{nullptr};
  std::mutex mu;
  std::vector<Item> told;
  std::vector<std::string> listed;  // the offer's status in the list while the hook ran
  // The hook runs on a thread of the service and captures these locals by reference. They are
  // declared before the pair, so they are destroyed after it and outlive any call of the hook.
  b.offered = [&](const Item& offer) {
    Service* s = receiver.load();
    // A fatal assertion inside a lambda leaves just the lambda, so the test body goes on and fails
    // later at its own checks.
    ASSERT_NE(s, nullptr);
    for (const Item& i : s->Items()) {
      if (i.id == offer.id) {
        std::lock_guard lock(mu);
        listed.push_back(i.status);
      }
    }
    {
      std::lock_guard lock(mu);
      told.push_back(offer);
    }
    // Accepting from inside the hook covers the earliest possible answer: the decision must be
    // taken even though the call that announces the offer has not returned yet. The test's own
    // mutex is already released here.
    EXPECT_TRUE(s->Accept(offer.id));
  };
  Pair p(a, b);
  // This must come before listen(): once beta listens, an offer can arrive and the hook reads the
  // pointer.
  receiver = &p.beta;
  p.listen();
  auto id = send(p.alpha, "127.0.0.2", "answered-at-once.txt", "hello");
  ASSERT_TRUE(id);
  EXPECT_EQ(p.finalOf(p.alpha, *id).status, "done");
  {
    std::lock_guard lock(mu);
    // Exactly one entry in each vector shows that the hook ran once and that the offer was already
    // in the list, as "waiting", when it did.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].name, "answered-at-once.txt");
    EXPECT_EQ(told[0].status, "waiting");
    EXPECT_EQ(told[0].total, 5);
    EXPECT_EQ(listed, std::vector<std::string>{"waiting"});
  }
  EXPECT_EQ(readAll(p.dirB.file("inbox/answered-at-once.txt")), "hello");

  p.beta.SetAuto(true);
  auto taken = send(p.alpha, "127.0.0.2", "auto.txt", "x");
  ASSERT_TRUE(taken);
  EXPECT_EQ(p.finalOf(p.alpha, *taken).status, "done");
  std::lock_guard lock(mu);
  // The count is still 1 from the first offer, so auto.txt was received without a call of the
  // hook.
  EXPECT_EQ(told.size(), 1u);
}

TEST(Service, FileSourceArrivesIntact) {
  Pair p(quickOptions(testing::freePort()));
  p.listen();
  p.beta.SetAuto(true);
  // 7 MiB plus 4099 is 7344131 bytes, which is no multiple of any power of two above 1.
  const std::string data = patternBytes(7 * 1024 * 1024 + 4099);
  const std::string path = p.dirA.file("staged.bin");
  ASSERT_TRUE(platform::writeFile(path, data, 0600));
  auto file = platform::File::openRead(path);
  ASSERT_TRUE(file);
  // The open file is moved into the source, which owns the handle from here on; path is needed no
  // more by the sender.
  auto id = p.alpha.Send("127.0.0.2", "beta", "staged.bin", std::make_unique<testing::FileSource>(std::move(*file)),
                         static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(id) << id.error().message();
  const Item sent = p.finalOf(p.alpha, *id);
  EXPECT_EQ(sent.status, "done") << sent.error;
  EXPECT_EQ(sent.done, static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(waitFor([&] { return filesIn(p.dirB.file("inbox")) == std::vector<std::string>{"staged.bin"}; }));
  EXPECT_TRUE(readAll(p.dirB.file("inbox/staged.bin")) == data);
}

TEST(Service, AutoReceiveNeverOverwritesAndTakesEmptyFilesAndLongNames) {
  Pair p(quickOptions(testing::freePort()));
  p.listen();
  p.beta.SetAuto(true);
  EXPECT_TRUE(p.beta.Auto());
  EXPECT_FALSE(p.alpha.Auto());
  // The folder is made by the test because a file has to lie in it before the first transfer,
  // which would otherwise be what creates it.
  ASSERT_TRUE(platform::makeDirs(p.dirB.file("inbox"), 0755));
  ASSERT_TRUE(platform::writeFile(p.dirB.file("inbox/a.txt"), "mine", 0644));

  auto first = send(p.alpha, "127.0.0.2", "a.txt", "theirs");
  auto empty = send(p.alpha, "127.0.0.2", "empty.dat", "");
  const std::string longName = std::string(500, 'n');
  auto longOne = send(p.alpha, "127.0.0.2", longName, "long");
  auto device = send(p.alpha, "127.0.0.2", "con.txt", "device");
  // Each result is checked before it is dereferenced for its id. The sends run side by side, so
  // the files may finish in any order.
  for (auto* id : {&first, &empty, &longOne, &device}) {
    ASSERT_TRUE(*id);
    EXPECT_EQ(p.finalOf(p.alpha, **id).status, "done") << p.finalOf(p.alpha, **id).error;
  }
  ASSERT_TRUE(waitFor([&] {
    auto items = p.beta.Items();
    // The size is tested first because all_of is true for an empty list, which would end the wait
    // before anything had arrived.
    return items.size() == 4 && std::all_of(items.begin(), items.end(), [](const Item& i) { return i.status == "done"; });
  }));
  bool sawLong = false;
  for (const auto& it : p.beta.Items()) {
    // One name has three lengths on its way: 500 bytes are given to Send, 400 appear in the
    // receiver's item, and the saved file is called by 199.
    if (it.name.size() == 400) sawLong = true;
  }
  EXPECT_TRUE(sawLong) << "the item keeps the announced 400-byte name";
  EXPECT_EQ(readAll(p.dirB.file("inbox/a.txt")), "mine");
  // The existing a.txt keeps its content, and the newcomer gets a number before the extension. A
  // reserved device name is made usable with a leading underscore, so con.txt is saved as
  // _con.txt.
  EXPECT_EQ(readAll(p.dirB.file("inbox/a-1.txt")), "theirs");
  EXPECT_TRUE(std::filesystem::exists(p.dirB.file("inbox/empty.dat")));
  EXPECT_EQ(readAll(p.dirB.file("inbox/empty.dat")), "");
  EXPECT_EQ(readAll(p.dirB.file("inbox/_con.txt")), "device");
  EXPECT_EQ(readAll(p.dirB.file("inbox/" + std::string(199, 'n'))), "long");
}

TEST(Service, RejectAndTheTwoTimeLimitsOfTheDecision) {
  Options quick = quickOptions(testing::freePort());
  Options impatient = quick;
  // Just the receiver gets the short limit, since the second set of options belongs to beta. The
  // sender keeps its usual limits and so hears the refusal instead of giving up first.
  impatient.limits.decide = 300ms;
  Pair p(quick, impatient);
  p.listen();

  auto id = send(p.alpha, "127.0.0.2", "no.txt", "data");
  auto waiting = p.received();
  ASSERT_TRUE(waiting);
  // The short limit may already have run out; either way nobody accepted.
  (void)p.beta.Reject(waiting->id);
  const Item r = p.finalOf(p.beta, waiting->id);
  EXPECT_EQ(r.status, "rejected");
  // Either text is right, depending on whether Reject or the 300ms limit came first. The wording
  // names 90 seconds whatever limit is set.
  EXPECT_TRUE(r.error == "已拒绝" || r.error == "90 秒内没有确认，已拒绝") << r.error;
  const Item s = p.finalOf(p.alpha, *id);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "对方拒绝接收");

  // Nobody decides: the receiver answers no after its limit.
  auto id2 = send(p.alpha, "127.0.0.2", "late.txt", "data");
  ASSERT_TRUE(id2);
  // The sender gets the same text for a refusal by hand and for one by the clock; the difference
  // shows on the receiver's side alone.
  EXPECT_EQ(p.finalOf(p.alpha, *id2).error, "对方拒绝接收");
  bool sawTimeout = false;
  // The test holds the sender's id, which does not identify the receiver's item, so the item is
  // found by name. The flag makes the test fail if no such item exists, as the loop would then
  // check nothing.
  for (const auto& it : p.beta.Items()) {
    if (it.name == "late.txt") {
      EXPECT_EQ(it.status, "rejected");
      EXPECT_EQ(it.error, "90 秒内没有确认，已拒绝");
      sawTimeout = true;
    }
  }
  EXPECT_TRUE(sawTimeout);
  EXPECT_TRUE(filesIn(p.dirB.file("inbox")).empty());
}

TEST(Service, ExplicitRejectAndDecisionErrors) {
  Pair p(quickOptions(testing::freePort()));
  p.listen();
  auto id = send(p.alpha, "127.0.0.2", "no.txt", "data");
  ASSERT_TRUE(id);
  auto waiting = p.received();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(p.beta.Reject(waiting->id));
  // A second answer changes nothing: refused as already given while the first is pending, and
  // as no offer waiting once the offer is over.
  auto again = p.beta.Accept(waiting->id);
  // An Accept that succeeds is no failure here, since the task may already have taken the first
  // decision and left room for another. What counts is that the item still ends as rejected.
  if (!again) {
    const std::string& why = again.error().message();
    EXPECT_TRUE(why == "已经处理过了" || why == "没有等待确认的文件") << why;
  }
  const Item r = p.finalOf(p.beta, waiting->id);
  EXPECT_EQ(r.status, "rejected");
  EXPECT_EQ(r.error, "已拒绝");
  EXPECT_EQ(p.finalOf(p.alpha, *id).error, "对方拒绝接收");

  // The id is a real one, but it belongs to a sending item, which has no decision to make. It is
  // answered just like an unknown id, while Cancel has a text of its own for ids it does not know.
  auto onSent = p.alpha.Accept(*id);
  ASSERT_FALSE(onSent);
  EXPECT_EQ(onSent.error().message(), "没有等待确认的文件");
  EXPECT_EQ(p.alpha.Reject("0000000000000000").error().message(), "没有等待确认的文件");
  EXPECT_EQ(p.alpha.Cancel("0000000000000000").error().message(), "没有这次传输");
}

TEST(Service, SecondDecisionWhilePendingIsRefused) {
  // The queue holds one decision: offers beyond it are refused until the task takes it.
  Options slow = quickOptions(testing::freePort());
  Pair p(slow);
  p.listen();
  auto id = send(p.alpha, "127.0.0.2", "two.txt", "data");
  auto waiting = p.received();
  ASSERT_TRUE(waiting);
  // Two offers in a row: the task may take the first in between, so at most one of the
  // later offers can succeed before the queue is full again.
  ASSERT_TRUE(p.beta.Reject(waiting->id));
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = p.beta.Reject(waiting->id);
    if (!r) {
      EXPECT_EQ(r.error().message(), "已经处理过了");
      ++refused;
    }
  }
  // With three further attempts and room for one decision at most, at least 3 - 1 = 2 must be
  // refused.
  EXPECT_GE(refused, 2);
  p.finalOf(p.alpha, *id);
}

TEST(Service, SendValidatesItsInput) {
  Service s("", nullptr, quickOptions(testing::freePort()));
  // Each row spoils one argument and leaves the others valid, so the expected text shows which
  // check answered. The addresses are empty, a host name, and one with 300 in an octet that ends
  // at 255. A size of 0 is missing because empty files are allowed.
  struct Case {
    std::string ip, name;
    std::int64_t size;
    std::string error;
  } cases[] = {
      {"", "a.txt", 1, "对方地址不正确"},
      {"peer.tsaly", "a.txt", 1, "对方地址不正确"},
      {"100.64.0.300", "a.txt", 1, "对方地址不正确"},
      {"100.64.0.2", "..", 1, "文件名不正确"},
      {"100.64.0.2", "  ", 1, "文件名不正确"},
      {"100.64.0.2", "a.txt", -1, "文件大小不正确"},
  };
  for (const auto& c : cases) {
    auto r = s.Send(c.ip, "", c.name, std::make_unique<MemorySource>("x"), c.size);
    ASSERT_FALSE(r) << c.ip << " " << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A refused Send must leave nothing behind, not even an item with an error.
  EXPECT_TRUE(s.Items().empty());
}

TEST(Service, CancelOnEitherSideMidStreamLeavesNoPartialFile) {
  Pair p(quickOptions(testing::freePort()));
  p.listen();
  p.beta.SetAuto(true);
  const std::string data = patternBytes(4 * 1024 * 1024);

  for (const bool senderCancels : {true, false}) {
    std::shared_ptr<MemorySource::Gate> gate;
    // The source is held at 1 MiB of 4 MiB, so the transfer cannot finish before the cancel,
    // however fast the machine is.
    auto id = send(p.alpha, "127.0.0.2", senderCancels ? "s.bin" : "r.bin", data, 1024 * 1024, &gate);
    ASSERT_TRUE(id);
    std::optional<Item> recv;
    ASSERT_TRUE(waitFor([&] {
      // Waiting for done > 0 makes sure that data has reached the receiver, and the copy keeps the
      // receiver's own id for the cancel below.
      for (auto& it : p.beta.Items()) {
        if (it.name == (senderCancels ? "s.bin" : "r.bin") && it.status == "active" && it.done > 0) recv = it;
      }
      return recv.has_value();
    }));
    // Exactly one file is also a check on the previous round: a partial file left by it would make
    // two.
    ASSERT_EQ(filesIn(p.dirB.file("inbox")).size(), 1u);
    EXPECT_TRUE(filesIn(p.dirB.file("inbox"))[0].ends_with(".partial"));
    EXPECT_EQ(platform::testing::userOnly(p.dirB.file("inbox/" + filesIn(p.dirB.file("inbox"))[0])), "");
    // The cancel comes before the release. The other way round, the remaining 3 MiB could get
    // through first and the transfer would end as done.
    if (senderCancels) {
      ASSERT_TRUE(p.alpha.Cancel(*id));
    } else {
      ASSERT_TRUE(p.beta.Cancel(recv->id));
    }
    gate->release();
    const Item s = p.finalOf(p.alpha, *id);
    const Item r = p.finalOf(p.beta, recv->id);
    if (senderCancels) {
      // The side that cancels ends as "cancelled", while the other side sees an error, because to
      // it the transfer merely broke off.
      EXPECT_EQ(s.status, "cancelled");
      EXPECT_EQ(s.error, "已取消");
      EXPECT_EQ(r.status, "error");
      EXPECT_EQ(r.error, "连接中断，文件没有收完");
    } else {
      EXPECT_EQ(r.status, "cancelled");
      EXPECT_EQ(r.error, "已取消");
      EXPECT_EQ(s.status, "error") << "a sender must not count a cancelled receive as delivered";
      EXPECT_FALSE(s.error.empty());
    }
    EXPECT_TRUE(waitFor([&] { return filesIn(p.dirB.file("inbox")).empty(); }))
        << filesIn(p.dirB.file("inbox")).front();
  }
}

TEST(Service, ReceiverWhoseFolderCannotBeMadeRefusesTheFile) {
  platform::testing::TempDir dir;
  // An ordinary file stands where a parent folder is needed, so blocker/inbox cannot be created
  // whatever rights the test runs with.
  ASSERT_TRUE(platform::writeFile(dir.file("blocker"), "a file where the folder should be", 0644));
  const Options o = quickOptions(testing::freePort());
  Service alpha(dir.file("a"), nullptr, o);
  Service beta(dir.file("blocker/inbox"), nullptr, o);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  beta.SetAuto(true);
  auto id = send(alpha, "127.0.0.2", "x.txt", "data");
  ASSERT_TRUE(id);
  std::optional<Item> r;
  ASSERT_TRUE(waitFor([&] {
    auto items = beta.Items();
    // The list may still be empty, since the item appears once beta has read the header; the
    // emptiness test must come before items[0].
    if (items.empty() || !testing::isFinal(items[0].status)) return false;
    r = items[0];
    return true;
  }));
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error, "无法创建接收目录");
  EXPECT_EQ(testing::finalItem(alpha, *id).status, "error");
  EXPECT_EQ(r->peer, "") << "an unset allowed list admits everybody without a name";
}

TEST(Service, ConnectFailureAndSilentReceiver) {
  Options o = quickOptions(testing::freePort());
  o.limits.answer = 300ms;
  Service alpha("", nullptr, o);
  auto refused = send(alpha, "127.0.0.3", "x.txt", "data");
  ASSERT_TRUE(refused);
  std::optional<Item> it = testing::finalItem(alpha, *refused);
  EXPECT_EQ(it->status, "error");
  EXPECT_TRUE(it->error.starts_with("连不上对方 127.0.0.3：")) << it->error;

  // A receiver that takes the header and never answers.
  auto ln = platform::TcpListener::listen(joinHostPort("127.0.0.2", o.port));
  ASSERT_TRUE(ln);
  auto silent = send(alpha, "127.0.0.2", "x.txt", "data");
  // The accepted connection stays in conn until the end of the test. If it were closed, the sender
  // would see a lost connection instead of running into its 300ms answer limit.
  auto conn = (*ln)->accept();
  ASSERT_TRUE(conn);
  it = testing::finalItem(alpha, *silent);
  EXPECT_EQ(it->status, "error");
  EXPECT_TRUE(it->error.starts_with("对方没有回应：")) << it->error;
  EXPECT_NE(it->error.find("timeout"), std::string::npos) << it->error;
}

TEST(Service, StrangersGarbageAndEndlessHeadersLeaveNoItem) {
  Options o = quickOptions(testing::freePort());
  o.limits.header = 300ms;
  platform::testing::TempDir dir;
  // Only 127.0.0.9 may send: the raw clients come from 127.0.0.1.
  Service beta(dir.file("inbox"), [] { return std::map<std::string, PeerInfo>{{"127.0.0.9", {"x", "", false}}}; }, o);
  beta.SetAuto(true);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  {
    RawClient stranger(o.port);
    // The header is well formed and the data complete, so the address is the one reason left to
    // turn this client away.
    stranger.put(header("a.txt", 4) + "data");
    auto got = stranger.drain();
    ASSERT_TRUE(got) << "a stranger's connection is closed";
    EXPECT_EQ(*got, "") << "without a byte";
  }
  EXPECT_TRUE(beta.Items().empty());
#ifdef _WIN32
  // Under Wine a connection the receiver has closed now and then never ends for the client
  // (both CI runs of one day, never on a developer's machine), as with the offer bounds; the
  // receiver's side of this is the same code on Linux, where it is checked.
  GTEST_SKIP() << "garbage and endless headers are checked on Linux; under Wine a close is now and then not seen";
#endif
  Service open(dir.file("inbox2"), nullptr, o);
  open.SetAuto(true);
  ASSERT_TRUE(open.Listen("127.0.0.3"));
  // The first input is no header at all; the second is a true header cut after 5 bytes, which
  // nothing but the 300ms header limit can end.
  for (const std::string& bytes : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), header("a.txt", 4).substr(0, 5)}) {
    RawClient raw(o.port, "127.0.0.3");
    raw.put(bytes);
    auto got = raw.drain();
    ASSERT_TRUE(got) << "the receiver ends the connection";
    EXPECT_EQ(*got, "");
  }
  EXPECT_TRUE(open.Items().empty());
}

TEST(Service, SenderThatStopsHalfwayLeavesNoPartialFile) {
  Options o = quickOptions(testing::freePort());
  platform::testing::TempDir dir;
  Service beta(dir.file("inbox"), nullptr, o);
  beta.SetAuto(true);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  RawClient raw(o.port);
  raw.put(header("half.bin", 1000));
  // The deadline bounds the read of the answer, so a receiver that stays silent fails the test
  // instead of hanging it.
  raw.conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::uint8_t answer[1] = {9};
  ASSERT_TRUE(readFull([&](std::span<std::uint8_t> b) { return raw.conn->read(b); }, answer));
  EXPECT_EQ(answer[0], kDecisionAccept);
  raw.put(std::string(500, 'h'));
  // The connection is closed after all 500 of the announced 1000 bytes are counted, so the loss
  // surely falls in the middle of the data.
  ASSERT_TRUE(waitFor([&] { return !beta.Items().empty() && beta.Items()[0].done == 500; }));
  (void)raw.conn->close();  // the sender dies
  std::optional<Item> r;
  ASSERT_TRUE(waitFor([&] {
    auto items = beta.Items();
    // items[0] can be read without a check for an empty list, because the wait above has already
    // seen the item.
    if (!testing::isFinal(items[0].status)) return false;
    r = items[0];
    return true;
  }));
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error, "连接中断，文件没有收完");
  EXPECT_TRUE(filesIn(dir.file("inbox")).empty());
}

TEST(Service, ListenFollowsTheAddress) {
  Options o = quickOptions(testing::freePort());
  Service s("", nullptr, o);
  // An empty, a blank and an unreadable address all count as having no address yet. Spaces around
  // a valid one are ignored, as the next successful call shows.
  EXPECT_EQ(s.Listen("").error().message(), "还没有虚拟地址");
  EXPECT_EQ(s.Listen("  ").error().message(), "还没有虚拟地址");
  EXPECT_EQ(s.Listen("not-an-ip").error().message(), "还没有虚拟地址");
  ASSERT_TRUE(s.Listen(" 127.0.0.2 "));
  EXPECT_EQ(s.ListenAddress(), "127.0.0.2:" + std::to_string(o.port));
  // Asking again for the current address must succeed and leave it accepting, which the dial below
  // confirms.
  ASSERT_TRUE(s.Listen("127.0.0.2"));
  EXPECT_TRUE(platform::TcpConn::dial(s.ListenAddress(), std::chrono::seconds(10)));
  ASSERT_TRUE(s.Listen("127.0.0.3"));
  EXPECT_EQ(s.ListenAddress(), "127.0.0.3:" + std::to_string(o.port));
  // This is polled because the old listener is closed a moment after Listen has returned with the
  // new address.
  EXPECT_TRUE(waitFor([&] { return !platform::TcpConn::dial(joinHostPort("127.0.0.2", o.port), 10s); }))
      << "the old address stops accepting";
  EXPECT_TRUE(platform::TcpConn::dial(s.ListenAddress(), std::chrono::seconds(10)));
  // A port taken by somebody else is reported with the address.
  Service other("", nullptr, o);
  auto taken = other.Listen("127.0.0.3");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("文件快传无法监听 127.0.0.3:" + std::to_string(o.port) + "："))
      << taken.error().message();
  // A failed Listen leaves the service with no address to report.
  EXPECT_EQ(other.ListenAddress(), "");
}

// A device whose address goes away and comes back (a network switch, a reconnect) listens at
// it again at once, though the listener it gave up is closed by its accept loop a moment later.
TEST(Service, ListenGoesBackToAnAddressJustGivenUp) {
  Options o = quickOptions(testing::freePort());
  Service s("", nullptr, o);
  for (int round = 0; round < 50; ++round) {
    Status a = s.Listen("127.0.0.2");
    ASSERT_TRUE(a) << "round " << round << ": " << a.error().message();
    ASSERT_FALSE(s.Listen("192.0.2.1")) << "not an address of this computer";
    Status again = s.Listen("127.0.0.2");
    ASSERT_TRUE(again) << "round " << round << ": " << again.error().message();
    ASSERT_TRUE(s.Listen("127.0.0.3"));
  }
  EXPECT_TRUE(platform::TcpConn::dial(s.ListenAddress(), std::chrono::seconds(10)));
}

TEST(Service, Ipv6PeersAreDialledInBrackets) {
  Options o = quickOptions(testing::freePort());
  platform::testing::TempDir dir;
  Service beta(dir.file("inbox"), nullptr, o);
  // Listening doubles as the probe for IPv6, so a machine without it skips the test instead of
  // failing.
  if (!beta.Listen("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  beta.SetAuto(true);
  Service alpha("", nullptr, o);
  auto id = send(alpha, "::1", "six.txt", "v6");
  ASSERT_TRUE(id);
  const Item it = testing::finalItem(alpha, *id);
  EXPECT_EQ(it.status, "done") << it.error;
  ASSERT_TRUE(waitFor([&] { return !beta.Items().empty() && beta.Items()[0].status == "done"; }));
  // The brackets are needed just where a port follows, as in [::1]:80, to set the address apart
  // from it. The item shows the bare address.
  EXPECT_EQ(beta.Items()[0].peerIP, "::1");
  EXPECT_EQ(readAll(dir.file("inbox/six.txt")), "v6");
}

}  // namespace
}  // namespace korvane::xfer
