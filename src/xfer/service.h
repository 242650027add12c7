// The file drop service: listens on the device's virtual address for incoming files, asks the
// user (or accepts at once when automatic receiving is on), saves accepted files in the receive
// folder, sends files to other devices, and keeps the list of transfers with their progress.
// Thread-safe: every operation may be called from any thread. The service owns its tasks (one
// accept loop per listener, one task per transfer) and stops them in Close or its destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"
#include "platform/tcp.h"
#include "xfer/protocol.h"

namespace korvane::xfer {

// One transfer as the user interface lists it.
struct Item {
  std::string id;
  std::string name;       // cleaned; for a received file the announced name, not the one on disk
  std::string peer;       // the other device's name; "" when unknown
  std::string peerIP;     // the other device's virtual address
  std::string direction;  // "send" or "recv"
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string status;  // "waiting", "active", "done", "rejected", "cancelled", "error"
  std::string error;
  // Device names are not unique, so the user also sees whose device it is.
  std::string peerAccount;  // the account the other device belongs to; "" when unknown
  bool peerOwn = false;     // that account is the user's own
};

// What the service knows of a device that may send here.
struct PeerInfo {
  std::string name;
  std::string account;
  bool own = false;  // a device of the user's own account
  bool operator==(const PeerInfo&) const = default;
};

// Where a sent file's bytes come from. The sending task owns it until the transfer has ended,
// so an implementation can release what it holds (a staged copy) in its destructor.
class Source {
 public:
  virtual ~Source() = default;
  // At most buffer.size() bytes; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // The file whose bytes from its position on read() hands out, when there is one: the
  // sending task then lets the system move them to the connection without a copy.
  virtual platform::File* file() { return nullptr; }
};

// The receive folder and every file the file drop writes into it (partial, received and staged
// files) are for this user alone: on Windows the modes become a DACL for the current user only.
inline constexpr int kInboxMode = 0700;
inline constexpr int kFileMode = 0600;

struct Options {
  Limits limits;
  int port = kPort;
  // Offers that wait for the user (or still send their header) hold a task and a connection
  // each: beyond these, a new one is refused at once.
  int maxWaitingPerPeer = 4;
  int maxWaiting = 32;
  // Finished transfers listed; waiting and running ones are always listed.
  std::size_t keptFinished = 50;
  // Told of each offer that waits for the user's answer (not of one taken at once by automatic
  // receiving), once, on the offer's own task and with no lock of the service held. The offer
  // waits meanwhile, so it should only pass the news on.
  std::function<void(const Item&)> offered;
  // Opens a listener on "ip:port"; none: the system's. Tests put a failing one in its place.
  std::function<Result<std::unique_ptr<platform::TcpListener>>(std::string_view)> openListener;
};

class Service {
 public:
  // Virtual address -> the devices that may send here. Asked afresh for each incoming
  // connection and each send, without any lock of the service held.
  using AllowedFn = std::function<std::map<std::string, PeerInfo>()>;

  // An unset `allowed` admits every address (with no device name).
  Service(std::string inbox, AllowedFn allowed, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on `address` (an IP address) at the file drop port. The same address again keeps
  // the listener; a new one replaces it. "还没有虚拟地址" for an empty or invalid address.
  Status Listen(std::string_view address);

  // Starts sending `size` bytes of `source` under `fileName` to `peerIP`; answers the new
  // item's id at once. Refuses "对方地址不正确", "文件名不正确" or "文件大小不正确" (and then
  // releases the source at once).
  Result<std::string> Send(std::string_view peerIP, std::string_view peerName, std::string_view fileName,
                           std::unique_ptr<Source> source, std::int64_t size);

  // A copy of every waiting or running item and of the last finished ones, in no particular
  // order.
  std::vector<Item> Items() const;
  // Stops the transfer and marks it "cancelled"; "没有这次传输" for an unknown id.
  Status Cancel(std::string_view id);
  // The user's answer to a waiting received item: "没有等待确认的文件" for an unknown or sent
  // item, "已经处理过了" while an earlier answer is still unread.
  Status Accept(std::string_view id);
  Status Reject(std::string_view id);

  void SetAuto(bool on);
  bool Auto() const;

  // The receive folder.
  const std::string& Inbox() const;
  // "ip:port" of the open listener, "" when none (also while a listener that failed is being
  // opened again).
  std::string ListenAddress() const;

  // Stops listening, ends every transfer (their partial files are removed) and waits for the
  // tasks. Later operations find no listener; Close may be called more than once.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace korvane::xfer
