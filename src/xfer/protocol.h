// The file drop's wire format and the small helpers both ends use: the transfer header, the
// decision byte, the time limits of each phase, file names made safe for the receive folder on
// every system, free names, and item ids. Pure functions (newID and unique ask the system);
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::xfer {

// The TCP port of the file drop on a device's virtual address.
inline constexpr int kPort = 47321;
// A sender writes at most this many name bytes; a receiver takes up to 65,535.
inline constexpr std::size_t kMaxNameBytes = 400;
// Magic and format bytes, the name length, and after the name the 64-bit size.
inline constexpr std::size_t kHeaderFixedBytes = 16;

inline constexpr std::uint8_t kDecisionReject = 0;
inline constexpr std::uint8_t kDecisionAccept = 1;

// After the last file byte the receiver writes one receipt byte: saved under its final name, or
// not (a full disk, a rename that failed). Without it a sender whose bytes all fit into the
// socket buffers would count a file as delivered that the receiver then lost. A receiver of an
// older version closes without one; its sender sees the end of the stream and counts the file
// delivered, as those versions always did.
inline constexpr std::uint8_t kReceiptFailed = 0;
inline constexpr std::uint8_t kReceiptSaved = 1;

// The largest size a header may announce: no file system a desktop uses holds a larger file
// (NTFS ends at 16 TiB with its usual clusters), and a negative count is never a size.
inline constexpr std::int64_t kMaxFileSize = std::int64_t{1} << 44;

// The time limit of each phase; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{8'000};   // sender: connecting
  std::chrono::milliseconds header{30'000};   // receiver: the whole header
  std::chrono::milliseconds decide{90'000};   // receiver: the user's decision
  std::chrono::milliseconds answer{120'000};  // sender: the decision byte
  std::chrono::milliseconds stall{45'000};    // both: each single read or write of the data
  // sender: the receipt after the last byte. The bytes still in the socket buffers drain first,
  // which on a slow link takes as long as a stalled write may.
  std::chrono::milliseconds receipt{45'000};
};

// The ends of a connection or a file as the exchange sees them. A read gives 0 at the end.
using ReadFn = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
using WriteFn = std::function<Status(std::span<const std::uint8_t>)>;

struct Header {
  std::string name;  // after cleanName, valid UTF-8
  std::int64_t size = 0;
};

// Writes the header for `name` (cut to its first kMaxNameBytes bytes) and `size` in a single
// write; the writer's error is returned unchanged.
Status writeHeader(const WriteFn& write, std::string_view name, std::int64_t size);

// Reads one header. A foreign magic or format byte, or a name that cleans to nothing, fails
// with "不是文件快传"; a size below 0 or above kMaxFileSize with "文件大小不正确"; a short
// read fails with the reader's error ("unexpected EOF" at the end of the stream). Bytes that are not UTF-8 in the name become U+FFFD, so the name can be shown
// and written as JSON.
Result<Header> readHeader(const ReadFn& read);

// Fills `buffer` completely or fails: "EOF" when the stream ended before the first byte,
// "unexpected EOF" when it ended part way.
Status readFull(const ReadFn& read, std::span<std::uint8_t> buffer);

// The plain file name at the end of `name` ("C:\Users\me\a.txt" gives "a.txt", "../../x" gives
// "x"), trimmed of white space; "" when nothing usable is left. Bidirectional controls are
// removed, since they make a name read differently from what it is ("e\u202Egnp.exe" shows as
// "eexe.png"). The same on every system.
std::string cleanName(std::string_view name);

// The name under which a received file is stored: characters Windows refuses in names
// (< > : " / \ | ? * and control characters) become "_", a reserved device name (CON, PRN,
// AUX, NUL, COM0-9, LPT0-9 and COM/LPT with a superscript 1, 2 or 3, with any extension, any
// case) gets a leading "_", trailing dots and
// spaces are dropped, and a name too long for the file systems is shortened at a character
// boundary, keeping a short extension. The same on every system, so a file keeps its name
// between them. Takes a cleaned name; never gives "".
std::string safeName(std::string_view name);

// `path` itself when nothing exists there, else the first free "<stem>-<n><ext>" for n from 1
// to 999 ("a.txt" -> "a-1.txt", "archive.tar.gz" -> "archive.tar-1.gz", ".profile" ->
// "-1.profile"); an error when all are taken.
Result<std::string> unique(const std::string& path);

// 16 lower-case hexadecimal characters from the system's random source.
std::string newID();

// "ip:port", with an IPv6 address in brackets.
std::string joinHostPort(std::string_view ip, int port);

}  // namespace korvane::xfer
