#include "types/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "types/records_json.h"

namespace korvane::types {
namespace {

TEST(RegisterRequest, EmptyOptionalFieldsLeaveOnlyNameAndKey) {
  RegisterRequest r;
  // Unlike Device, whose empty endpoints are written as null, an empty request drops the endpoints
  // key altogether.
  EXPECT_EQ(encodeRegisterRequest(r), R"({"name":"","public_key":""})");
  r.Name = "laptop";
  r.PublicKey = "pk=";
  EXPECT_EQ(encodeRegisterRequest(r), R"({"name":"laptop","public_key":"pk="})");
}

TEST(RegisterRequest, SetFlagsWrittenWithoutTheirEmptyValues) {
  RegisterRequest r;
  r.Name = "n";
  r.PublicKey = "k";
  // ExitNode stays false and AdvertisedRoutes stays empty, so neither value is written. The flag
  // alone tells a deliberate "off" or "no routes" from a field that was not set.
  r.ExitNodeSet = true;
  r.RoutesSet = true;
  EXPECT_EQ(encodeRegisterRequest(r),
            R"({"name":"n","public_key":"k","exit_node_set":true,"routes_set":true})");
}

TEST(RegisterRequest, EveryFieldInOrderAndRoundTrips) {
  // Designated initializers must follow declaration order, so reordering the members of
  // RegisterRequest stops this from compiling. Each value differs from its default, because a
  // default one would be left out of the text and go unchecked.
  RegisterRequest r{.SetupKey = "sk",
                    .Username = "u",
                    .Password = "p",
                    .CreateAccount = true,
                    .Token = "t",
                    .Name = "n",
                    .PublicKey = "k",
                    .Endpoints = {"1.2.3.4:51820", "[::1]:1"},
                    .DeviceID = "d",
                    .InviteCode = "i",
                    .NetworkID = "net",
                    .UsePersonal = true,
                    .ExitNodeSet = true,
                    .ExitNode = true,
                    .RoutesSet = true,
                    .AdvertisedRoutes = {"10.0.0.0/24"}};
  const std::string text = encodeRegisterRequest(r);
  EXPECT_EQ(text,
            R"({"setup_key":"sk","username":"u","password":"p","create_account":true,"token":"t",)"
            R"("name":"n","public_key":"k","endpoints":["1.2.3.4:51820","[::1]:1"],"device_id":"d",)"
            R"("invite_code":"i","network_id":"net","use_personal":true,"exit_node_set":true,)"
            R"("exit_node":true,"routes_set":true,"advertised_routes":["10.0.0.0/24"]})");
  auto back = decodeRegisterRequest(text);
  ASSERT_TRUE(back) << back.error().message();
  // The text comparison pins the writer and this one pins the reader. A field added to the record
  // but not set above would compare equal by default, so extend the initializer with it.
  EXPECT_EQ(*back, r);
}

TEST(RegisterResponse, MissingOrNullPartsReadAsEmpty) {
  for (const char* text : {R"({"device":{"id":"d1"}})", R"({"device":{"id":"d1"},"peers":null,"user":null,"network":null,"networks":null})"}) {
    auto r = decodeRegisterResponse(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Device.ID, "d1");
    EXPECT_TRUE(r->Peers.empty());
    EXPECT_FALSE(r->User.has_value());
    EXPECT_FALSE(r->Network.has_value());
    EXPECT_TRUE(r->Networks.empty());
    EXPECT_TRUE(isZero(r->Device.LastSeenAt));
    EXPECT_FALSE(r->RelayCredentials.has_value());
  }
}

TEST(RegisterResponse, ReadsAFullAnswer) {
  const char* text = R"({
    "device": {"id":"d1","name":"pc","public_key":"K","virtual_ip":"100.64.0.2","endpoints":["1.1.1.1:1"],
               "relay_hint":"r","last_seen_at":"2026-12-15T07:09:01.5+08:00","created_at":"0001-01-01T00:00:00Z",
               "owner":"alice","display_name":"Alice","token_hash":"secret","TokenHash":"secret",
               "network_id":"n1","exit_node":true,"routes":["10.1.0.0/16"],"unknown":{"x":1}},
    "peers": [{"id":"p1","name":"phone","public_key":"P","virtual_ip":"100.64.0.3","endpoints":["2.2.2.2:3"],
               "last_seen_at":"2026-12-15T07:00:00Z","account":"bob","exit_node":true}],
    "relay":"turn:relay.example:3478",
    "relay_credentials":{"username":"1800086400:d1","password":"cGFzcw==","expires_at":"2027-01-15T08:00:00Z","later":1},
    "cidr":"100.64.0.0/10","token":"tok",
    "user":{"username":"alice","display_name":"Alice"},
    "network":{"id":"n1","name":"Home","role":"owner","personal":true},
    "networks":[{"id":"n1","name":"Home","role":"owner","personal":true,"current":true},{"id":"n2","name":"Work","role":"member","personal":false}]
  })";
  auto r = decodeRegisterResponse(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Device.VirtualIP, "100.64.0.2");
  EXPECT_EQ(r->Device.TokenHash, "");
  EXPECT_EQ(formatRfc3339(r->Device.LastSeenAt), "2026-12-14T23:09:01.5Z");
  EXPECT_TRUE(isZero(r->Device.CreatedAt));
  EXPECT_EQ(r->Device.Routes, std::vector<std::string>{"10.1.0.0/16"});
  ASSERT_EQ(r->Peers.size(), 1u);
  EXPECT_EQ(r->Peers[0].Account, "bob");
  EXPECT_TRUE(r->Peers[0].ExitNode);
  ASSERT_TRUE(r->User);
  EXPECT_EQ(r->User->DisplayName, "Alice");
  ASSERT_TRUE(r->Network);
  EXPECT_TRUE(r->Network->Personal);
  ASSERT_EQ(r->Networks.size(), 2u);
  EXPECT_TRUE(r->Networks[0].Current);
  EXPECT_FALSE(r->Networks[1].Current);
  EXPECT_EQ(r->Token, "tok");
  ASSERT_TRUE(r->RelayCredentials);
  EXPECT_EQ(r->RelayCredentials->Username, "1800086400:d1");
  EXPECT_EQ(r->RelayCredentials->Password, "cGFzcw==");
  EXPECT_EQ(formatRfc3339(r->RelayCredentials->ExpiresAt), "2027-01-15T08:00:00Z");

  // Writing it again and reading that back loses nothing the client keeps.
  auto again = decodeRegisterResponse(encodeRegisterResponse(*r));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);
}

TEST(RegisterResponse, BadInputIsAnErrorNotACrash) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"device":{"id":"d1")", "unexpected end of JSON input"},
      {"<html>bad gateway</html>", "invalid JSON"},
      {"[1,2]", "non-object"},
      {"null", "non-object"},
      {R"({"device":"d1"})", "device"},
      {R"({"peers":{"id":"p"}})", "peers"},
      {R"({"peers":[1]})", "peers"},
      {R"({"relay":5})", "relay"},
      {R"({"device":{"endpoints":["a",1]}})", "endpoints"},
      {R"({"device":{"last_seen_at":"yesterday"}})", "last_seen_at"},
      {R"({"device":{"exit_node":"true"}})", "exit_node"},
      {R"({"user":[]})", "user"},
      {R"({"relay_credentials":"u:p"})", "relay_credentials"},
      {R"({"relay_credentials":{"password":7}})", "password"},
      {R"({"relay_credentials":{"expires_at":"tomorrow"}})", "expires_at"},
  };
  for (const auto& c : cases) {
    auto r = decodeRegisterResponse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().contains(c.want)) << c.text << " -> " << r.error().message();
  }
}

// Answers are read straight from the text; reading them through a tree must give the same
// record or the same error, whatever the order of keys, repeats and unknown parts.
TEST(RegisterResponse, ReadsTextAsTheTreeReaderDoes) {
  // Mixes decoy keys inside unknown parts, repeated keys with good and bad values in either order,
  // nulls after values, several errors in one text, and text cut short or continued after the
  // object. The checks after the loop pick texts[1] and texts[6] by position, so add new cases at
  // the end.
  const char* texts[] = {
      R"({"x":{"device":{"id":"no"},"y":[[{"id":1}],null,{}]},"device":{"id":"d1"},"z":[{"peers":1}]})",
      R"({"device":{"id":"a","name":"n","endpoints":["e"]},"device":{"id":"b"}})",
      R"({"relay":5,"relay":"r"})",
      R"({"relay":"r","relay":5})",
      R"({"peers":[{"id":"p"}],"peers":null,"user":{"username":"u"},"user":null})",
      R"({"peers":[{"id":"p","id":"q","routes":["a"],"routes":[]},{}],"network":{"current":true},"networks":[]})",
      R"({"relay":5,"device":"x"})",
      R"({"peers":[{"id":"p"},{"last_seen_at":"soon"},3]})",
      R"({"peers":[{"id":"p"},3,{"last_seen_at":"soon"}]})",
      R"({"device":{"routes":["a",null]}})",
      R"({"device":{"last_seen_at":null,"exit_node":null,"routes":null}})",
      R"({"device":{"id":"d"}} x)",
      R"({"relay":5,"device":)",
      R"("text")",
  };
  for (const char* text : texts) {
    auto fast = decodeRegisterResponse(text);
    // The reference path: parse the whole text, insist on an object, then fill the record from the
    // tree. A json::TypeError becomes an ordinary error here, so that both paths can be compared
    // as results.
    auto viaTree = [&]() -> Result<RegisterResponse> {
      auto j = json::parse(text);
      if (!j) return std::unexpected(j.error());
      // This wording has to match the decoder's own message exactly, because messages are compared
      // for equality; the last text, a bare string, reaches it.
      if (!j->is_object()) return err("json: cannot read a record from a non-object value");
      RegisterResponse r;
      try {
        fromJson(*j, r);
      } catch (const json::TypeError& e) {
        return err(e.what());
      }
      return r;
    }();
    // Both results must be in the same state before either branch below reads a value or an error
    // from the two of them.
    ASSERT_EQ(fast.has_value(), viaTree.has_value()) << text;
    if (fast) {
      EXPECT_EQ(*fast, *viaTree) << text;
    } else {
      EXPECT_EQ(fast.error().message(), viaTree.error().message()) << text;
    }
  }
  // A repeated key replaces the earlier object rather than merging with it: the second device has
  // only an id, so the name "n" and the endpoint "e" from the first must be gone.
  auto r = decodeRegisterResponse(texts[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Device.ID, "b");
  EXPECT_EQ(r->Device.Name, "");
  EXPECT_TRUE(r->Device.Endpoints.empty());
  // Both relay and device are ill-typed here. The error must name device although relay comes
  // first in the text, so errors do not simply follow text order.
  auto e = decodeRegisterResponse(texts[6]);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().contains("device")) << e.error().message();
}

TEST(Device, WritesEveryAlwaysFieldAndNeverTheTokenHash) {
  Device d;
  d.ID = "d";
  d.TokenHash = "h";
  // Empty endpoints become null and unset times become the year 1 value, while owner, network_id,
  // exit_node and routes disappear when empty. The hash is set above so that its absence here
  // proves something.
  EXPECT_EQ(encodeJson(d),
            R"({"id":"d","name":"","public_key":"","virtual_ip":"","endpoints":null,"relay_hint":"",)"
            R"("last_seen_at":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z"})");
}

TEST(Peer, EmptyOptionalFieldsLeftOut) {
  Peer p;
  p.ID = "p";
  p.Endpoints = {"1.2.3.4:5"};
  EXPECT_EQ(encodeJson(p),
            R"({"id":"p","name":"","public_key":"","virtual_ip":"","endpoints":["1.2.3.4:5"],"relay_hint":"",)"
            R"("last_seen_at":"0001-01-01T00:00:00Z"})");
}

TEST(NetworkInfo, PersonalAlwaysWrittenCurrentOnlyWhenTrue) {
  NetworkInfo n{.ID = "n", .Name = "Home", .Role = "owner", .Personal = false, .Current = false};
  // Leaving out a false "current" loses nothing, since a missing one reads back as false.
  EXPECT_EQ(encodeJson(n), R"({"id":"n","name":"Home","role":"owner","personal":false})");
  n.Current = true;
  EXPECT_EQ(encodeJson(n), R"({"id":"n","name":"Home","role":"owner","personal":false,"current":true})");
}

TEST(RegisterResponse, EmptyAnswerWritesNullPeersAndOmitsOptionalParts) {
  RegisterResponse r;
  json::Json j = json::encode(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "peers", "relay", "cidr"}));
  EXPECT_TRUE(j["peers"].is_null());

  // Credentials for the relay follow the relay's address, each of their fields always written.
  r.RelayCredentials = RelayCredentials{"1800086400:d", "cGFzcw==", Time(std::chrono::seconds(1'800'086'400))};
  j = json::encode(r);
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "peers", "relay", "relay_credentials", "cidr"}));
  EXPECT_EQ(encodeJson(*r.RelayCredentials),
            R"({"username":"1800086400:d","password":"cGFzcw==","expires_at":"2027-01-16T08:00:00Z"})");
}

TEST(InviteAnswer, ReadsCodeAndOptionalNetwork) {
  auto a = decodeJson<InviteAnswer>(R"({"invite_code":"ABC","network":{"id":"n","name":"Home","role":"owner"}})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Code, "ABC");
  ASSERT_TRUE(a->Network);
  EXPECT_EQ(a->Network->Name, "Home");
  auto b = decodeJson<InviteAnswer>(R"({"invite_code":"X"})");
  ASSERT_TRUE(b);
  // A missing network leaves the optional empty instead of holding a blank NetworkInfo.
  EXPECT_FALSE(b->Network);
}

// A peer seen in a year the nanosecond clock cannot hold must not make the answer unreadable.
TEST(RegisterResponse, FarTimesAreReadAndClamped) {
  // A signed 64-bit count of nanoseconds from 1970 ends in April 2262. The offset time is
  // 2262-12-30T10:00Z, still past that end, so it must clamp to Time::max() like the year 9999.
  const char* text =
      R"({"device":{"id":"d1","last_seen_at":"0001-01-01T00:00:00Z","created_at":"1000-01-01T00:00:00Z"},"peers":[)"
      R"({"id":"p","last_seen_at":"9999-12-31T23:59:59Z"},)"
      R"({"id":"q","last_seen_at":"2262-12-31T00:00:00+14:00"}]})";
  auto r = decodeRegisterResponse(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Peers.size(), 2u);
  EXPECT_EQ(r->Peers[0].LastSeenAt, Time::max());
  // The year 1000 lies before the clock's range but is a real time, so it must not turn into the
  // zero time, which stands for "not set". Only the year 1 value reads as zero.
  EXPECT_FALSE(isZero(r->Device.CreatedAt));
  EXPECT_LT(r->Device.CreatedAt, parseRfc3339("1700-01-01T00:00:00Z").value());
  EXPECT_EQ(r->Peers[1].LastSeenAt, Time::max());
  EXPECT_TRUE(isZero(r->Device.LastSeenAt));
}

}  // namespace
}  // namespace korvane::types
