/*
 * Checks the responder against expected reply bytes, over a real loopback socket and by direct
 * calls to its helpers. The fixture fills a table, listens on a free port and points a client at
 * the returned address; its tests then exchange datagrams and compare replies with ones built by
 * addressAnswer or nameError. The remaining tests manage without the fixture: they call Lookup,
 * keys, readName, deny and mustUDP directly, or take their own servers through listening and
 * closing. Expected replies are assembled from the query that was sent, so a wrong ID or an
 * altered question shows up too.
 */
#include "meshdns/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshdns/test_client.h"

namespace korvane::meshdns {
namespace {

using testing::Bytes;
using testing::Client;
using testing::query;
using testing::QuerySpec;

// What the responder must send for an answered question: header, the question as received,
// one A record pointing back at it.
Bytes addressAnswer(const Bytes& q, std::size_t questionEnd, Ipv4 ip) {
  // The ID and the question count are echoed from the query, while the answer count is fixed at 1
  // and the last two counts at 0. Flags 0x8180 mean a response without error, with recursion
  // desired and available.
  Bytes r = {q[0], q[1], 0x81, 0x80, q[4], q[5], 0, 1, 0, 0, 0, 0};
  // questionEnd is the offset just past the question's class, so this copies the question exactly
  // as sent, letter case included, and drops whatever follows it.
  r.insert(r.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  // 0xc0 0x0c is a DNS compression pointer to offset 12, where the question name starts right
  // behind the header. Type A, class IN, a TTL of 30 that has to agree with kTtlSeconds, and the
  // data length 4 follow; with the address the record takes 16 bytes.
  const Bytes record = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4};
  r.insert(r.end(), record.begin(), record.end());
  r.insert(r.end(), ip.begin(), ip.end());
  return r;
}

// Only the two flag bytes differ from the query, so counts, question and additional records are
// expected back untouched. The query must hold at least 4 bytes for these writes.
Bytes nameError(const Bytes& q) {
  Bytes r = q;
  r[2] = 0x81;
  r[3] = 0x83;
  return r;
}

// Each test gets a fresh server and client. The table mixes a plain name, a non-ASCII one, one
// that already carries the suffix, one with an IPv6 address that Set must leave out, and one whose
// sigmas could lower differently at the end of a word.
class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::New();
    server->Set({{"laptop", "100.64.0.7"},
                 {"Bücher", "100.64.0.9"},
                 {"phone.tsaly", "100.64.1.2"},
                 {"v6only", "fd7a:115c::1"},
                 {"ΣΑΣ", "100.64.0.11"}});
    // With no preferred addresses listenOn goes straight to a free port, so these tests do not
    // compete for 53 or 5353. A fatal failure here makes GoogleTest skip the test body, which
    // would otherwise use a null client.
    auto addr = server->listenOn({});
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    client = std::make_unique<Client>(*addr);
  }

  // Members are destroyed in reverse order, so the client goes first and the server, whose
  // destructor closes it, goes last.
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
};

// Both messages are spelled out by hand, so this test still catches a mistake that the helpers
// query and addressAnswer might share with the responder.
TEST_F(ResponderTest, AnswersPublishedNameByteForByte) {
  const Bytes q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   6, 'l', 'a', 'p', 't', 'o', 'p', 5, 't', 's', 'a', 'l', 'y', 0,
                   0x00, 0x01, 0x00, 0x01};
  const Bytes want = {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                      6, 'l', 'a', 'p', 't', 'o', 'p', 5, 't', 's', 'a', 'l', 'y', 0,
                      0x00, 0x01, 0x00, 0x01,
                      0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04,
                      100, 64, 0, 7};
  auto reply = client->exchange(q);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, want);
  // The query has 12 header bytes, 14 of name (7 + 6 + 1) and 4 of type and class, 30 in all; the
  // record adds 16, which gives 46.
  EXPECT_EQ(reply->size(), 32u + 14u);
}

struct Case {
  std::string what;
  Bytes q;
  std::optional<Ipv4> answered;  // nullopt: a name error
};

TEST_F(ResponderTest, RepliesAsTheTableSays) {
  // An EDNS OPT record: root name, type 41, payload size 1232, no flags, no options.
  const Bytes opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
  // query() writes just the header and one question, so arcount is set to 1 here and the 11 bytes
  // of the record are appended by hand: 30 + 11 = 41 bytes.
  Bytes ednsKnown = query("laptop.tsaly", {.arcount = 1});
  ednsKnown.insert(ednsKnown.end(), opt.begin(), opt.end());
  Bytes ednsUnknown = query("nobody.tsaly", {.arcount = 1});
  ednsUnknown.insert(ednsUnknown.end(), opt.begin(), opt.end());

  const std::vector<Case> cases = {
      {"upper case keeps the letters as sent", query("LapTop.TSALY"), Ipv4{100, 64, 0, 7}},
      {"name published with the suffix", query("phone.tsaly"), Ipv4{100, 64, 1, 2}},
      {"UTF-8 labels", query("bücher.tsaly"), Ipv4{100, 64, 0, 9}},
      {"UTF-8 labels in upper case", query("BÜCHER.tsaly"), Ipv4{100, 64, 0, 9}},
      {"xn-- form", query("xn--bcher-kva.tsaly"), Ipv4{100, 64, 0, 9}},
      // A sigma lowers alike in the name and in the question, whatever stands beside it.
      {"sigma name as written", query("ΣΑΣ.tsaly"), Ipv4{100, 64, 0, 11}},
      {"sigma name with the suffix in upper case", query("ΣΑΣ.TSALY"), Ipv4{100, 64, 0, 11}},
      {"sigma name in lower case", query("σασ.tsaly"), Ipv4{100, 64, 0, 11}},
      {"sigma name in its xn-- form", query("xn--mxa9ab.tsaly"), Ipv4{100, 64, 0, 11}},
      {"class CH is answered with class IN", query("laptop.tsaly", {.qclass = 3}), Ipv4{100, 64, 0, 7}},
      {"response bit already set", query("laptop.tsaly", {.flags = 0x8100}), Ipv4{100, 64, 0, 7}},
      {"additional record is not carried over", ednsKnown, Ipv4{100, 64, 0, 7}},
      {"AAAA for a published name", query("laptop.tsaly", {.type = 28}), std::nullopt},
      {"ANY for a published name", query("laptop.tsaly", {.type = 255}), std::nullopt},
      {"unknown name", query("nobody.tsaly"), std::nullopt},
      {"name error keeps the additional record", ednsUnknown, std::nullopt},
      {"bare suffix", query("tsaly"), std::nullopt},
      {"outside the suffix", query("laptop.example.com"), std::nullopt},
      {"suffix as a prefix only", query("tsaly.laptop"), std::nullopt},
      {"root name", query(""), std::nullopt},
      {"only an IPv6 address was given", query("v6only.tsaly"), std::nullopt},
  };
  std::uint16_t id = 1;
  // Taken by copy so that each query can get its own ID, high byte first. Whole replies are
  // compared, so a late reply to an earlier case cannot pass for the current one.
  for (auto c : cases) {
    c.q[0] = static_cast<std::uint8_t>(id >> 8);
    c.q[1] = static_cast<std::uint8_t>(id & 0xff);
    ++id;
    auto reply = client->exchange(c.q);
    ASSERT_TRUE(reply.has_value()) << c.what << ": no reply";
    if (c.answered) {
      // readName gives the offset after the name's zero byte, and 4 more bytes cover type and
      // class. For laptop.tsaly that is 26 + 4 = 30, which excludes the OPT record of the 41-byte
      // EDNS query from the expected reply.
      const std::size_t questionEnd = readName(c.q, 12)->next + 4;
      EXPECT_EQ(*reply, addressAnswer(c.q, questionEnd, *c.answered)) << c.what;
    } else {
      EXPECT_EQ(*reply, nameError(c.q)) << c.what;
    }
  }
}

TEST_F(ResponderTest, TwoQuestionsKeepTheCountButOnlyTheFirstQuestion) {
  Bytes q = query("laptop.tsaly", {.qdcount = 2});
  const Bytes second = query("phone.tsaly");
  // Skips the second query's own 12-byte header, so that only its question is appended behind the
  // first one.
  q.insert(q.end(), second.begin() + 12, second.end());
  auto reply = client->exchange(q);
  ASSERT_TRUE(reply.has_value());
  // Counts: two questions, one answer; then one question and the answer record only.
  EXPECT_EQ(Bytes(reply->begin() + 4, reply->begin() + 12), (Bytes{0, 2, 0, 1, 0, 0, 0, 0}));
  // The same 46 bytes as for a single question: the 17 bytes of the second question are not
  // echoed, although the count still says 2.
  EXPECT_EQ(reply->size(), 32u + 14u);
}

TEST_F(ResponderTest, MalformedDatagramsGetNoReplyAndServingGoesOn) {
  const Bytes good = query("laptop.tsaly");
  Bytes compressed = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
  Bytes labelThenPointer = query("laptop.tsaly");
  // Keeps the header, the length byte 6 and the six letters, so that the pointer comes where the
  // next label would start. The name must be refused even though its first label is readable.
  labelThenPointer.resize(12 + 7);  // "laptop" label
  labelThenPointer.insert(labelThenPointer.end(), {0xc0, 0x0c, 0, 1, 0, 1});
  Bytes extendedLabel = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0, 0, 1, 0, 1};
  Bytes elevenBytes(good.begin(), good.begin() + 11);
  // A complete header that announces one question but has no name byte behind it.
  Bytes headerOnly(good.begin(), good.begin() + 12);
  Bytes nameEndsAtType(good.begin(), good.end() - 4);
  Bytes typeWithoutClass(good.begin(), good.end() - 2);
  Bytes classCut(good.begin(), good.end() - 1);
  // The length byte claims 10 bytes where only 3 are left; the next case has its full label but
  // ends before the closing zero.
  Bytes labelPastEnd = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 'a', 'b', 'c'};
  Bytes noFinalZero = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  const std::vector<Bytes> bad = {Bytes{},      Bytes{0},          elevenBytes, headerOnly,
                                  compressed,   labelThenPointer,  extendedLabel,
                                  nameEndsAtType, typeWithoutClass, classCut,
                                  labelPastEnd, noFinalZero};
  // The probes use IDs 0x4001 to 0x400c, while the malformed datagrams carry 0x1234, 9 or no full
  // ID, so a reply can be matched to its sender.
  std::uint16_t id = 0x4000;
  for (const auto& b : bad) {
    client->send(b);
    // The responder handles datagrams in order, so a reply to the malformed one would come
    // before the reply to this well-formed query.
    Bytes probe = query("laptop.tsaly", {.id = ++id});
    auto reply = client->exchange(probe);
    ASSERT_TRUE(reply.has_value()) << "the responder stopped after a datagram of " << b.size() << " bytes";
    EXPECT_EQ(testing::idOf(*reply), id) << "a malformed datagram of " << b.size() << " bytes was answered";
    EXPECT_EQ(*reply, addressAnswer(probe, probe.size(), {100, 64, 0, 7}));
  }
  // Over the socket a missing reply is only inferred from what arrives next; calling answer
  // directly shows that it returns nullopt for each of these inputs.
  for (const auto& b : bad) {
    EXPECT_FALSE(server->answer(b).has_value()) << b.size() << " bytes";
  }
}

TEST_F(ResponderTest, SetReplacesTheTableWhileListening) {
  // The IPv4-mapped text must be published as plain IPv4. The new table has no laptop, so that
  // name turns from an answer into a name error without a new Listen.
  server->Set({{"tablet", "::ffff:100.64.3.3"}});
  auto reply = client->exchange(query("tablet.tsaly"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, addressAnswer(query("tablet.tsaly"), query("tablet.tsaly").size(), {100, 64, 3, 3}));
  reply = client->exchange(query("laptop.tsaly"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, nameError(query("laptop.tsaly")));
}

TEST(ServerTest, SetAndLookup) {
  auto server = Server::New();
  EXPECT_FALSE(server->Lookup("laptop").has_value());
  server->Set({
      {"laptop", "100.64.0.7"},
      {"mapped", "::ffff:100.64.0.8"},
      {"mapped-long", "0:0:0:0:0:ffff:6440:a"},
      {"v6", "fd7a:115c:a1e0::1"},
      {"compat", "::100.64.0.11"},
      {"garbage", "100.64.0"},
      {"leading-zero", "100.064.0.1"},
      {"spaced", " 100.64.0.12"},
      {"Phone.TSALY", "100.64.1.2"},
      {"kept.tsaly.", "100.64.1.3"},
      {"  Desk  ", "100.64.1.4"},
      {"日本", "100.64.1.5"},
      {"", "100.64.1.6"},
  });
  struct Want {
    std::string name;
    std::optional<Ipv4> ip;
  };
  const Want wants[] = {
      {"laptop", Ipv4{100, 64, 0, 7}},
      {"LAPTOP.tsaly", Ipv4{100, 64, 0, 7}},
      {"laptop.", Ipv4{100, 64, 0, 7}},
      {"mapped", Ipv4{100, 64, 0, 8}},
      {"mapped-long", Ipv4{100, 64, 0, 10}},
      {"v6", std::nullopt},
      {"compat", std::nullopt},
      {"garbage", std::nullopt},
      {"leading-zero", std::nullopt},
      {"spaced", std::nullopt},
      {"phone", Ipv4{100, 64, 1, 2}},
      // A trailing dot after the suffix keeps the suffix in the key.
      {"kept", std::nullopt},
      {"kept.tsaly.", Ipv4{100, 64, 1, 3}},
      {"desk", Ipv4{100, 64, 1, 4}},
      {"日本", Ipv4{100, 64, 1, 5}},
      {"xn--wgv71a.tsaly", Ipv4{100, 64, 1, 5}},
      {"", std::nullopt},
      {"tsaly", std::nullopt},
  };
  // The empty name finds nothing although a record was given under it, because an empty name
  // yields no key on either side.
  for (const auto& w : wants) {
    EXPECT_EQ(server->Lookup(w.name), w.ip) << "name: " << w.name;
  }
  // An empty map is a valid table, and it withdraws the names published before.
  server->Set({});
  EXPECT_FALSE(server->Lookup("laptop").has_value());
}

TEST(ServerTest, NamesThatReduceToOneKeyLeaveOneOfThem) {
  auto server = Server::New();
  // Both names reduce to the key "laptop". Which address wins is left open, so callers must not
  // rely on an order; the key just has to map to one of the two.
  server->Set({{"laptop", "100.64.0.1"}, {"LAPTOP.tsaly", "100.64.0.2"}});
  auto ip = server->Lookup("laptop");
  ASSERT_TRUE(ip.has_value());
  EXPECT_THAT(*ip, ::testing::AnyOf(Ipv4{100, 64, 0, 1}, Ipv4{100, 64, 0, 2}));
}

// Order counts in the comparison: the lower-case form comes first, the ASCII form second.
TEST(KeysTest, Table) {
  struct KeyCase {
    std::string name;
    std::vector<std::string> want;
  };
  // The suffix is taken off before the trailing dot, so "laptop.tsaly." does not end in the suffix
  // and loses just its dot. Capital sigma lowers to σ even at the end of a word, whereas a typed ς
  // stays, so ΣΑΣ and σας get different keys. An ASCII form need not start with xn--: full-width
  // letters map to plain "abc".
  const KeyCase cases[] = {
      {"laptop", {"laptop"}},
      {"  Laptop.TSALY\t", {"laptop"}},
      {"laptop.", {"laptop"}},
      {"laptop.tsaly.", {"laptop.tsaly"}},
      {"laptop..", {"laptop."}},
      {"a.b.tsaly", {"a.b"}},
      {"", {}},
      {"\u3000 ", {}},
      {".tsaly", {}},
      {".", {}},
      {"my_host", {"my_host"}},
      {"Bücher", {"bücher", "xn--bcher-kva"}},
      {"BÜCHER.tsaly", {"bücher", "xn--bcher-kva"}},
      {"\u00a0日本\u3000", {"日本", "xn--wgv71a"}},
      {"xn--bcher-kva", {"xn--bcher-kva"}},
      {"ΣΑΣ", {"σασ", "xn--mxa9ab"}},
      {"σας", {"σας", "xn--mxa8ab"}},
      {"faß", {"faß", "xn--fa-hia"}},
      {"ａｂｃ", {"ａｂｃ", "abc"}},
      // No ASCII form: not allowed in a host name (underscore, space), or not valid IDNA.
      {"bücher_x", {"bücher_x"}},
      {"bü cher", {"bü cher"}},
      {"a\u2260b", {"a\u2260b"}},
      {"-bücher", {"-bücher"}},
      {"\xff\xfe", {"\xff\xfe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(c.name), c.want) << "name: " << c.name;
  }
  // A name whose ASCII form is longer than a DNS label may be still gets it as a key.
  std::string longName;
  // 30 rounds of three letters make 90, too many for the 63 bytes of a DNS label once encoded.
  for (int i = 0; i < 30; ++i) longName += "Σαβ";
  auto both = keys(longName);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[1].starts_with("xn--")) << both[1];
  EXPECT_GT(both[1].size(), 63u);
}

TEST(ReadNameTest, Table) {
  struct NameCase {
    Bytes message;
    std::size_t offset;
    std::optional<std::string> name;
    // Offset in the whole message, not relative to the start of the name; it is not compared when
    // the read fails.
    std::size_t next = 0;
  };
  // In the third case the name starts at 1 and its zero byte is at 6, so next is 7. Length 63 is
  // the largest plain label and fails here only because its bytes are not there. First bytes 0x40,
  // 0x80 and 0xc0 have a top bit set and are refused, also after a good label. An offset equal to
  // the message size is refused as well.
  const NameCase cases[] = {
      {{0}, 0, "", 1},
      {{3, 'a', 'b', 'c', 0, 9, 9}, 0, "abc", 5},
      {{9, 1, 'x', 2, 'y', 'z', 0}, 1, "x.yz", 7},
      // Bytes of a label are taken as they are, dots included.
      {{3, 'a', '.', 'b', 0}, 0, "a.b", 5},
      {{63, 'a'}, 0, std::nullopt},
      {{1, 'a'}, 0, std::nullopt},
      {{1, 'a', 0}, 3, std::nullopt},
      {{0xc0, 0x00}, 0, std::nullopt},
      {{0x40, 'a', 0}, 0, std::nullopt},
      {{0x80, 'a', 0}, 0, std::nullopt},
      {{1, 'a', 0xc0, 0x00}, 0, std::nullopt},
      {{}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = readName(c.message, c.offset);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << "case of " << c.message.size() << " bytes";
    if (got) {
      EXPECT_EQ(got->name, *c.name);
      EXPECT_EQ(got->next, c.next);
    }
  }
  // Any number of labels, bounded only by the message.
  Bytes many;
  for (int i = 0; i < 200; ++i) many.insert(many.end(), {1, 'x'});
  many.push_back(0);
  auto got = readName(many, 0);
  ASSERT_TRUE(got.has_value());
  // 200 one-letter labels and the 199 dots between them make 399 characters, beyond the 255 bytes
  // that DNS allows for a name; readName sets no such limit.
  EXPECT_EQ(got->name.size(), 399u);
}

TEST(DenyTest, CopiesTheQueryWithNameErrorFlags) {
  // Each count has a different value and a stray 0xee follows the question, so a reply that resets
  // counts or cuts the tail would be noticed. The old flag bytes are replaced whole, not merged.
  const Bytes q = {0xab, 0xcd, 0x00, 0x10, 0, 3, 0, 4, 0, 5, 0, 6, 1, 'x', 0, 0, 1, 0, 1, 0xee};
  Bytes want = q;
  want[2] = 0x81;
  want[3] = 0x83;
  EXPECT_EQ(deny(q), want);
}

TEST(MustUdpTest, FallsBackToAnyPortOfLoopback) {
  EXPECT_EQ(platform::udpAddressText(mustUDP("127.0.0.1:5353")), "127.0.0.1:5353");
  EXPECT_EQ(platform::udpAddressText(mustUDP("not an address")), "127.0.0.1:0");
  // The host part is fine here, but 99999 exceeds the largest port, 65535, so the entire text is
  // given up, host included.
  EXPECT_EQ(platform::udpAddressText(mustUDP("127.0.0.1:99999")), "127.0.0.1:0");
}

// A socket holding a port of 127.0.0.1, so that the responder finds it taken.
struct Taken {
  // The port stays taken while this socket is open, so a test must keep the struct alive as long
  // as it needs the conflict.
  std::unique_ptr<platform::UdpSocket> socket;
  std::string addr;
};
Taken takePort() {
  auto bound = platform::UdpSocket::bind(*platform::resolveUdpAddress("127.0.0.1:0"));
  EXPECT_TRUE(bound.has_value());
  // Read before the socket is moved out below, since the moved-from pointer is null. Port 0 let
  // the system choose, so the real number is known only from here.
  std::string addr = (*bound)->localAddress();
  return {std::move(*bound), addr};
}

TEST(ListenTest, MovesOnWhenPreferredPortsAreTaken) {
  Taken first = takePort();
  Taken second = takePort();

  // The first preferred address that binds wins.
  std::string freeAddr;
  {
    // Taking a port and closing it again yields an address that can be bound. It has to be closed
    // before listenOn runs, or that call would move past this address too.
    Taken probe = takePort();
    freeAddr = probe.addr;
    ASSERT_TRUE(probe.socket->close().has_value());
  }
  auto server = Server::New();
  server->Set({{"laptop", "100.64.0.7"}});
  const std::vector<std::string> oneTaken = {first.addr, freeAddr};
  auto addr = server->listenOn(oneTaken);
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  EXPECT_EQ(*addr, freeAddr);
  EXPECT_EQ(server->Addr(), freeAddr);
  ASSERT_TRUE(server->Close().has_value());

  // Both taken: any free port of loopback.
  auto other = Server::New();
  other->Set({{"laptop", "100.64.0.7"}});
  const std::vector<std::string> bothTaken = {first.addr, second.addr};
  addr = other->listenOn(bothTaken);
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  EXPECT_NE(*addr, first.addr);
  EXPECT_NE(*addr, second.addr);
  // The result must name the port the system chose, not the 0 that was asked for, as clients
  // connect with this text.
  EXPECT_NE(*addr, "127.0.0.1:0");
  Client client(*addr);
  auto reply = client.exchange(query("laptop.tsaly"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, addressAnswer(query("laptop.tsaly"), query("laptop.tsaly").size(), {100, 64, 0, 7}));
}

TEST(ListenTest, DefaultAddressesAnswer) {
  // Port 53 or 5353 may be free or taken here; either way the responder answers where it says.
  auto server = Server::New();
  server->Set({{"laptop", "100.64.0.7"}});
  auto addr = server->Listen();
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  Client client(*addr);
  auto reply = client.exchange(query("laptop.tsaly"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, addressAnswer(query("laptop.tsaly"), query("laptop.tsaly").size(), {100, 64, 0, 7}));
}

TEST(ListenTest, LifecycleAndReleaseOfThePort) {
  auto never = Server::New();
  // Close without a socket succeeds, also when repeated, so cleanup code need not know whether
  // Listen ever ran.
  EXPECT_TRUE(never->Close().has_value());
  EXPECT_TRUE(never->Close().has_value());
  EXPECT_EQ(never->Addr(), "");

  auto server = Server::New();
  auto addr = server->listenOn({});
  ASSERT_TRUE(addr.has_value());
  auto again = server->listenOn({});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().contains("already listening")) << again.error().message();

  EXPECT_TRUE(server->Close().has_value());
  EXPECT_TRUE(server->Close().has_value());
  // Closing is final: the server does not return to its initial state, and the error differs from
  // that of a second Listen on an open one.
  auto afterClose = server->Listen();
  ASSERT_FALSE(afterClose.has_value());
  EXPECT_TRUE(afterClose.error().contains("closed")) << afterClose.error().message();

  // The port is free again once Close returns.
  auto rebound = platform::UdpSocket::bind(*platform::resolveUdpAddress(*addr));
  EXPECT_TRUE(rebound.has_value()) << (rebound ? "" : rebound.error().message());
}

}  // namespace
}  // namespace korvane::meshdns
