// Any datagram gives either no reply, a name error that copies it, or an address answer made of
// its header, its first question and one record; and never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "meshdns/dns.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const korvane::meshdns::Server& server() {
  static const auto s = [] {
    auto made = korvane::meshdns::Server::New();
    // Besides real-looking names, every one-letter name is published: the fuzzer cannot find
    // table entries by comparison, and these it hits by chance, reaching the address answer.
    std::map<std::string, std::string> table = {
        {"laptop", "100.64.0.7"}, {"Bücher", "100.64.0.9"}, {"a.b", "100.64.0.10"}};
    for (char c = 'a'; c <= 'z'; ++c) table[std::string(1, c)] = "100.64.1." + std::to_string(c);
    made->Set(table);
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> q(data, size);
  const auto reply = server().answer(q);
  if (!reply) return 0;
  const auto& r = *reply;
  require(size >= 12 && r.size() >= 12);
  require(r[0] == q[0] && r[1] == q[1] && r[2] == 0x81);
  if (r[3] == 0x83) {
    // A name error: the query itself with the two flag bytes changed.
    require(r.size() == size);
    for (std::size_t i = 4; i < size; ++i) require(r[i] == q[i]);
    return 0;
  }
  require(r[3] == 0x80);
  const auto question = korvane::meshdns::readName(q, 12);
  require(question.has_value());
  const std::size_t n = question->next - 12;
  require(r.size() == 32 + n && r.size() <= size + 16);
  for (std::size_t i = 12; i < 16 + n; ++i) require(r[i] == q[i]);
  require(r[6] == 0 && r[7] == 1 && r[16 + n] == 0xc0 && r[17 + n] == 0x0c);
  return 0;
}
