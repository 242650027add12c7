#include "types/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_scan.h"
#include "types/records_json.h"

namespace korvane::types {
namespace {

// ---- the one description of each record ----
// Every record is a table of its keys in written order; writing, reading a tree and reading
// text straight into the record are all derived from it.

// How a field is written. Reading is the same for all: an absent key or null reads as empty.
enum class Out { Always, OmitEmpty, Nullable };

template <class R, class F>
struct Field {
  const char* key;
  F R::*member;
  Out out;
};

template <class R, class F>
constexpr Field<R, F> field(const char* key, F R::*member, Out out = Out::Always) {
  return {key, member, out};
}

template <class R>
struct Fields {};

template <class T>
concept Record = requires { Fields<T>::all; };

template <>
struct Fields<RegisterRequest> {
  using R = RegisterRequest;
  static constexpr auto all = std::make_tuple(
      field("setup_key", &R::SetupKey, Out::OmitEmpty), field("username", &R::Username, Out::OmitEmpty),
      field("password", &R::Password, Out::OmitEmpty), field("create_account", &R::CreateAccount, Out::OmitEmpty),
      field("token", &R::Token, Out::OmitEmpty), field("name", &R::Name), field("public_key", &R::PublicKey),
      field("endpoints", &R::Endpoints, Out::OmitEmpty), field("device_id", &R::DeviceID, Out::OmitEmpty),
      field("invite_code", &R::InviteCode, Out::OmitEmpty), field("network_id", &R::NetworkID, Out::OmitEmpty),
      field("use_personal", &R::UsePersonal, Out::OmitEmpty),
      field("exit_node_set", &R::ExitNodeSet, Out::OmitEmpty), field("exit_node", &R::ExitNode, Out::OmitEmpty),
      field("routes_set", &R::RoutesSet, Out::OmitEmpty),
      field("advertised_routes", &R::AdvertisedRoutes, Out::OmitEmpty));
};

// TokenHash stays with the control plane: it has no key, so it is never read or written.
template <>
struct Fields<Device> {
  using R = Device;
  static constexpr auto all = std::make_tuple(
      field("id", &R::ID), field("name", &R::Name), field("public_key", &R::PublicKey),
      field("virtual_ip", &R::VirtualIP), field("endpoints", &R::Endpoints, Out::Nullable),
      field("relay_hint", &R::RelayHint), field("last_seen_at", &R::LastSeenAt), field("created_at", &R::CreatedAt),
      field("owner", &R::Owner, Out::OmitEmpty), field("display_name", &R::DisplayName, Out::OmitEmpty),
      field("network_id", &R::NetworkID, Out::OmitEmpty), field("exit_node", &R::ExitNode, Out::OmitEmpty),
      field("routes", &R::Routes, Out::OmitEmpty));
};

// A point in time is never "empty" for the leave-out rule: the zero time is written as such.
template <>
struct Fields<Peer> {
  using R = Peer;
  static constexpr auto all = std::make_tuple(
      field("id", &R::ID), field("name", &R::Name), field("public_key", &R::PublicKey),
      field("virtual_ip", &R::VirtualIP), field("endpoints", &R::Endpoints, Out::Nullable),
      field("relay_hint", &R::RelayHint), field("last_seen_at", &R::LastSeenAt),
      field("account", &R::Account, Out::OmitEmpty), field("display_name", &R::DisplayName, Out::OmitEmpty),
      field("exit_node", &R::ExitNode, Out::OmitEmpty), field("routes", &R::Routes, Out::OmitEmpty));
};

template <>
struct Fields<Account> {
  using R = Account;
  static constexpr auto all =
      std::make_tuple(field("username", &R::Username), field("display_name", &R::DisplayName, Out::OmitEmpty));
};

template <>
struct Fields<NetworkInfo> {
  using R = NetworkInfo;
  static constexpr auto all = std::make_tuple(field("id", &R::ID), field("name", &R::Name), field("role", &R::Role),
                                              field("personal", &R::Personal),
                                              field("current", &R::Current, Out::OmitEmpty));
};

template <>
struct Fields<RelayCredentials> {
  using R = RelayCredentials;
  static constexpr auto all = std::make_tuple(field("username", &R::Username), field("password", &R::Password),
                                              field("expires_at", &R::ExpiresAt));
};

// The device is always written; the peer list as null when empty; the rest only when present.
// "relay_credentials" came after the first clients, which pass over it as an unknown key.
template <>
struct Fields<RegisterResponse> {
  using R = RegisterResponse;
  static constexpr auto all = std::make_tuple(
      field("device", &R::Device), field("peers", &R::Peers, Out::Nullable), field("relay", &R::Relay),
      field("relay_credentials", &R::RelayCredentials, Out::OmitEmpty), field("cidr", &R::CIDR),
      field("token", &R::Token, Out::OmitEmpty), field("user", &R::User, Out::OmitEmpty),
      field("network", &R::Network, Out::OmitEmpty), field("networks", &R::Networks, Out::OmitEmpty));
};

template <>
struct Fields<InviteAnswer> {
  using R = InviteAnswer;
  static constexpr auto all =
      std::make_tuple(field("invite_code", &R::Code), field("network", &R::Network, Out::OmitEmpty));
};

// ---- writing ----

void write(json::Json& j, const char* key, const std::string& v, Out out) {
  if (out == Out::OmitEmpty) {
    json::putOmitEmpty(j, key, v);
  } else {
    json::put(j, key, v);
  }
}
void write(json::Json& j, const char* key, bool v, Out out) {
  if (out == Out::OmitEmpty) {
    json::putOmitEmpty(j, key, v);
  } else {
    json::put(j, key, v);
  }
}
void write(json::Json& j, const char* key, const std::vector<std::string>& v, Out out) {
  switch (out) {
    case Out::Always: json::put(j, key, v); break;
    case Out::OmitEmpty: json::putOmitEmpty(j, key, v); break;
    case Out::Nullable: json::putNullable(j, key, v); break;
  }
}
void write(json::Json& j, const char* key, Time v, Out) { json::put(j, key, v); }
template <Record T>
void write(json::Json& j, const char* key, const T& v, Out) {
  j[key] = json::encode(v);
}
template <Record T>
void write(json::Json& j, const char* key, const std::optional<T>& v, Out out) {
  if (v) {
    j[key] = json::encode(*v);
  } else if (out != Out::OmitEmpty) {
    j[key] = nullptr;
  }
}
template <Record T>
void write(json::Json& j, const char* key, const std::vector<T>& v, Out out) {
  if (!v.empty()) {
    j[key] = toJsonList(v);
  } else if (out == Out::Nullable) {
    j[key] = nullptr;
  } else if (out == Out::Always) {
    j[key] = json::Json::array();
  }
}

template <Record R>
void writeRecord(json::Json& j, const R& v) {
  std::apply([&](const auto&... f) { (write(j, f.key, v.*(f.member), f.out), ...); }, Fields<R>::all);
}

// ---- reading a tree ----

void read(const json::Json& j, const char* key, std::string& v) { json::get(j, key, v); }
void read(const json::Json& j, const char* key, bool& v) { json::get(j, key, v); }
void read(const json::Json& j, const char* key, std::vector<std::string>& v) { json::get(j, key, v); }
void read(const json::Json& j, const char* key, Time& v) { json::get(j, key, v); }
template <Record T>
void read(const json::Json& j, const char* key, T& v) {
  json::getObject(j, key, v);
}
template <Record T>
void read(const json::Json& j, const char* key, std::optional<T>& v) {
  json::getObject(j, key, v);
}
template <Record T>
void read(const json::Json& j, const char* key, std::vector<T>& v) {
  json::getList(j, key, v);
}

// In table order, so that of several wrong values the first field's is reported.
template <Record R>
void readRecord(const json::Json& j, R& v) {
  v = R{};
  std::apply([&](const auto&... f) { (read(j, f.key, v.*(f.member)), ...); }, Fields<R>::all);
}

// ---- reading text straight into a record ----
// An answer carries thousands of peers, and building a tree of it first was most of the cost of
// a refresh. This reader fills the record while the parser walks the text and gives up at the
// first thing it does not take as it stands (bad syntax, a value of the wrong type, a non-object
// document); the tree reader then decides, so errors and the odd cases (a repeated key with a
// wrong value first) stay exactly as they were. A repeated key overwrites, as in the tree.

enum class Kind { Null, Bool, Number, String, Object, Array };

struct Event {
  Kind kind;
  bool flag = false;
  std::string* text = nullptr;
};

struct Ops;

// What a value did to its field: refused it, took it, or opened a container to be read by `ops`.
struct Step {
  bool ok = true;
  const Ops* ops = nullptr;
  void* target = nullptr;
};

struct Ops {
  // Records: the field index of a key, -1 for keys the record does not know.
  int (*field)(std::string_view key);
  // Records: the value of field `index`; lists: the next element.
  Step (*value)(void* target, int index, Event& ev);
};

constexpr Step kRefused{false};

Step take(std::string& out, Event& ev) {
  if (ev.kind == Kind::String) {
    out = std::move(*ev.text);
  } else if (ev.kind == Kind::Null) {
    out.clear();
  } else {
    return kRefused;
  }
  return {};
}

Step take(bool& out, Event& ev) {
  if (ev.kind == Kind::Bool) {
    out = ev.flag;
  } else if (ev.kind == Kind::Null) {
    out = false;
  } else {
    return kRefused;
  }
  return {};
}

Step take(Time& out, Event& ev) {
  if (ev.kind == Kind::Null) {
    out = kZeroTime;
    return {};
  }
  if (ev.kind != Kind::String) return kRefused;
  auto t = parseRfc3339(*ev.text);
  if (!t) return kRefused;
  out = *t;
  return {};
}

Step stringElement(void* target, int, Event& ev) {
  if (ev.kind != Kind::String) return kRefused;
  static_cast<std::vector<std::string>*>(target)->push_back(std::move(*ev.text));
  return {};
}
constexpr Ops kStringList{nullptr, stringElement};

Step take(std::vector<std::string>& out, Event& ev) {
  if (ev.kind != Kind::Null && ev.kind != Kind::Array) return kRefused;
  out.clear();
  if (ev.kind == Kind::Array) return {true, &kStringList, &out};
  return {};
}

template <Record R>
const Ops* recordOps();

template <Record T>
Step take(T& out, Event& ev) {
  if (ev.kind != Kind::Null && ev.kind != Kind::Object) return kRefused;
  out = T{};
  if (ev.kind == Kind::Object) return {true, recordOps<T>(), &out};
  return {};
}

template <Record T>
Step take(std::optional<T>& out, Event& ev) {
  if (ev.kind == Kind::Null) {
    out.reset();
    return {};
  }
  if (ev.kind != Kind::Object) return kRefused;
  return {true, recordOps<T>(), &out.emplace()};
}

template <Record T>
Step recordElement(void* target, int, Event& ev) {
  if (ev.kind != Kind::Object) return kRefused;
  return {true, recordOps<T>(), &static_cast<std::vector<T>*>(target)->emplace_back()};
}

template <Record T>
Step take(std::vector<T>& out, Event& ev) {
  static constexpr Ops list{nullptr, recordElement<T>};
  if (ev.kind != Kind::Null && ev.kind != Kind::Array) return kRefused;
  out.clear();
  if (ev.kind == Kind::Array) return {true, &list, &out};
  return {};
}

template <Record R, std::size_t I>
Step takeField(void* target, Event& ev) {
  return take(static_cast<R*>(target)->*(std::get<I>(Fields<R>::all).member), ev);
}

template <Record R, std::size_t... I>
const Ops* recordOps(std::index_sequence<I...>) {
  static constexpr std::array<std::string_view, sizeof...(I)> keys{std::get<I>(Fields<R>::all).key...};
  static constexpr std::array<Step (*)(void*, Event&), sizeof...(I)> takes{takeField<R, I>...};
  static constexpr Ops ops{
      [](std::string_view key) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) return static_cast<int>(i);
        }
        return -1;
      },
      [](void* target, int index, Event& ev) { return takes[static_cast<std::size_t>(index)](target, ev); }};
  return &ops;
}

template <Record R>
const Ops* recordOps() {
  return recordOps<R>(std::make_index_sequence<std::tuple_size_v<decltype(Fields<R>::all)>>{});
}

// The handler json::scan() reports to. A false answer stops the walk.
class TextReader {
 public:
  TextReader(const Ops* top, void* target) : top_(top), target_(target) {}

  bool null() { return value(Kind::Null); }
  bool boolean(bool b) {
    Event ev{Kind::Bool, b};
    return value(ev);
  }
  bool number() { return value(Kind::Number); }
  bool string(std::string& s) {
    Event ev{Kind::String, false, &s};
    return value(ev);
  }
  bool start_object() { return open(Kind::Object); }
  bool start_array() { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skip_ == 0) stack_.back().index = stack_.back().ops->field(k);
    return true;
  }

 private:
  struct Frame {
    const Ops* ops;
    void* target;
    int index = -1;  // records: the field the next value belongs to, -1 for an unknown key
  };

  bool value(Kind kind) {
    Event ev{kind};
    return value(ev);
  }

  bool value(Event& ev) {
    // Counted before anything else, passed-over values too: an answer is bounded in records
    // as well as in bytes.
    if (++values_ > json::kMaxValues) {
      tooMany_ = true;
      return false;
    }
    if (skip_ > 0) return true;
    if (stack_.empty()) {
      if (ev.kind != Kind::Object) return false;
      stack_.push_back({top_, target_});
      return true;
    }
    Frame& f = stack_.back();
    if (f.ops->field != nullptr && f.index < 0) {
      // A key this record does not know: its value, however deep, is passed over.
      if (ev.kind == Kind::Object || ev.kind == Kind::Array) skip_ = 1;
      return true;
    }
    Step s = f.ops->value(f.target, f.index, ev);
    if (!s.ok) return false;
    if (s.ops != nullptr) stack_.push_back({s.ops, s.target});
    return true;
  }

  bool open(Kind kind) {
    if (skip_ > 0) {
      if (++values_ > json::kMaxValues) {
        tooMany_ = true;
        return false;
      }
      ++skip_;
      return true;
    }
    Event ev{kind};
    return value(ev);
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  const Ops* top_;
  void* target_;
  std::vector<Frame> stack_;
  int skip_ = 0;  // depth inside a passed-over value
  std::size_t values_ = 0;
  bool tooMany_ = false;

 public:
  bool tooMany() const { return tooMany_; }
};

template <Record R>
Result<R> readText(std::string_view text) {
  R out{};
  TextReader reader(recordOps<R>(), &out);
  if (json::scan(text, reader)) return out;
  if (reader.tooMany()) return err(json::tooManyValues());
  return json::decode<R>(text);
}

}  // namespace

void toJson(json::Json& j, const RegisterRequest& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, RegisterRequest& v) { readRecord(j, v); }
void toJson(json::Json& j, const Device& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, Device& v) { readRecord(j, v); }
void toJson(json::Json& j, const Peer& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, Peer& v) { readRecord(j, v); }
void toJson(json::Json& j, const Account& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, Account& v) { readRecord(j, v); }
void toJson(json::Json& j, const NetworkInfo& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, NetworkInfo& v) { readRecord(j, v); }
void toJson(json::Json& j, const RegisterResponse& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, RegisterResponse& v) { readRecord(j, v); }
void toJson(json::Json& j, const InviteAnswer& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, InviteAnswer& v) { readRecord(j, v); }
void toJson(json::Json& j, const RelayCredentials& v) { writeRecord(j, v); }
void fromJson(const json::Json& j, RelayCredentials& v) { readRecord(j, v); }

std::string encodeJson(const RegisterRequest& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const RegisterResponse& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const Device& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const Peer& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const Account& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const NetworkInfo& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const InviteAnswer& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const RelayCredentials& v) { return json::dumpCompact(json::encode(v)); }

template <class T>
Result<T> decodeJson(std::string_view text) {
  return readText<T>(text);
}
template Result<RegisterRequest> decodeJson<RegisterRequest>(std::string_view);
template Result<RegisterResponse> decodeJson<RegisterResponse>(std::string_view);
template Result<Device> decodeJson<Device>(std::string_view);
template Result<Peer> decodeJson<Peer>(std::string_view);
template Result<Account> decodeJson<Account>(std::string_view);
template Result<NetworkInfo> decodeJson<NetworkInfo>(std::string_view);
template Result<InviteAnswer> decodeJson<InviteAnswer>(std::string_view);

}  // namespace korvane::types
