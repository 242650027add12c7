// Sign-in, network switches, invites and sign-out.
#include "base/log.h"
#include "base/text.h"
#include "client/api.h"
#include "client/join.h"
#include "app/app.h"
#include "wg/peer_watch.h"
#include "wg/plan.h"
#include "app/control_url.h"
#include "app/text.h"
#include "meshdns/dns.h"
#include "platform/fs.h"

namespace korvane::app {

using wg::logSafe;

// Holding action_ across both steps keeps other long actions from running between the join and the
// connect. If only the connect fails, the device stays signed in, because the join has already
// installed its state.
Status App::signIn(const std::string& name, const std::string& username, const std::string& password,
                   const std::string& controlURL, const std::string& inviteCode, bool createAccount) {
  std::lock_guard action(action_);
  Status joined = joinLocked(name, username, password, controlURL, inviteCode, createAccount);
  if (!joined) return joined;
  return connectLocked();
}

// The caller holds action_. All input checks come before the first change, so a refused form
// leaves a running tunnel and the installed state as they were.
Status App::joinLocked(const std::string& rawName, const std::string& rawUsername, const std::string& password,
                       const std::string& controlURL, const std::string& rawInviteCode, bool createAccount) {
  std::string name(trimSpace(rawName));
  std::string username(trimSpace(rawUsername));

  if (name.empty()) return std::unexpected(fail("请填写设备名称"));
  // Counted in code points, not bytes: 40 Chinese characters take 120 bytes in UTF-8 and still
  // pass.
  if (codePointCount(name) > 40) return std::unexpected(fail("设备名称请控制在 40 个字以内"));
  if (username.empty()) return std::unexpected(fail("请填写用户名"));
  if (codePointCount(username) > 64) return std::unexpected(fail("用户名过长"));
  if (password.empty()) return std::unexpected(fail("请填写密码"));
  // Measured in bytes, unlike the two names, and the password is not trimmed, since spaces may
  // belong to it.
  if (password.size() > 256) return std::unexpected(fail("密码过长"));
  auto url = NormalizeControlURL(controlURL);
  if (!url) return std::unexpected(fail(url.error().message()));

  {
    std::lock_guard lock(mu_);
    busy_ = true;
    busyText_ = createAccount ? "正在注册…" : "正在登录…";
    actionError_.clear();
  }
  publish();

  bool toreDown = false;
  if (tunnel_->Running(kTunnelName)) {
    (void)tunnel_->Teardown(kTunnelName);
    toreDown = true;  // whatever the teardown said, the tunnel no longer counts as up
  }

  client::JoinOptions options;
  options.StateDir = dir_;
  options.Name = name;
  options.Username = username;
  options.Password = password;
  options.CreateAccount = createAccount;
  options.ControlURL = *url;
  options.InviteCode = std::string(trimSpace(rawInviteCode));
  options.Discover = discover_;
  // The names must match exactly; for another user the options keep their defaults.
  if (auto saved = client::LoadState(dir_); saved && saved->Username == username) {
    // Signing in again as the same user keeps the feature choices.
    options.ProvideExit = saved->ProvideExit;
    options.Advertise = saved->Advertise;
    options.UseExit = saved->UseExit;
    options.MagicDNS = saved->MagicDNS;
  }

  // The story of a connection starts here; the password and the token never enter the log.
  logLine(std::string(createAccount ? "sign-up" : "sign-in") + " as " + logSafe(username) + " at " + *url);
  auto joined = client::Join(options);
  if (!joined) {
    logLine(std::string(createAccount ? "sign-up" : "sign-in") + " failed: " + joined.error().message());
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      busyText_.clear();
      actionError_ = humanize(joined.error());
      // With the old tunnel gone, the phase falls back to disconnected if an earlier state is
      // still installed, else to setup. If no tunnel was running, the phase stays as it was.
      if (toreDown) {
        phase_ = state_ ? kPhaseDisconnected : kPhaseSetup;
        haveApplied_ = false;
        appliedKey_.clear();
      }
    }
    publish();
    return std::unexpected(joined.error());
  }

  hideInLog(joined->State.Token, HideFor::kSession);  // as for a token loaded at start-up
  // Logged before the state is moved into state_ below; afterwards these strings could no longer
  // be relied on.
  logLine("signed in as " + logSafe(username) + ": device " + logSafe(joined->State.Name) + " at " +
          joined->State.VirtualIP + " in network " + logSafe(joined->State.NetworkName) + ", " +
          wg::peerCount(joined->Peers.size()));
  {
    // One lock covers all the fields, so no snapshot can pair the new device with the old peers or
    // networks.
    std::lock_guard lock(mu_);
    state_ = std::make_shared<const client::LocalState>(std::move(joined->State));
    peers_ = peerList(joined->Peers);
    networks_ = joined->Networks;
    phase_ = kPhaseDisconnected;
    haveApplied_ = false;
    appliedKey_.clear();
    busyText_.clear();
    actionError_.clear();
    syncError_.clear();
    busy_ = false;
  }
  publish();
  return {};
}

// Only the invite code, network ID and personal flag are taken from `target`; the rest of the
// request comes from the signed-in state. The work is done on a copy, installed only after the
// control plane has answered and the save has succeeded, so a failure before that leaves state_
// and peers_ unchanged.
Status App::switchNetwork(const types::RegisterRequest& target) {
  std::lock_guard action(action_);
  client::LocalState c;
  {
    std::unique_lock lock(mu_);
    if (!state_ || state_->Token.empty()) {
      // fail locks mu_ itself, and a std::mutex cannot be locked twice by one thread.
      lock.unlock();
      return std::unexpected(fail("请先登录"));
    }
    c = *state_;
    busy_ = true;
    busyText_ = "正在切换网络…";
  }
  publish();

  types::RegisterRequest request = client::SyncRequest(c);
  request.Endpoints = endpointsFor(c);
  request.InviteCode = target.InviteCode;
  request.NetworkID = target.NetworkID;
  request.UsePersonal = target.UsePersonal;

  auto answer = client::NewAPI(c.ControlURL).Register(request);
  if (!answer) {
    logLine("switching network failed: " + answer.error().message());
    return std::unexpected(fail(humanize(answer.error())));
  }

  // An answer without a network keeps the old network fields, while the virtual address is taken
  // either way.
  if (answer->Network) {
    c.NetworkID = answer->Network->ID;
    c.NetworkName = answer->Network->Name;
    c.NetworkRole = answer->Network->Role;
    c.NetworkPersonal = answer->Network->Personal;
  }
  c.VirtualIP = answer->Device.VirtualIP;

  if (Status saved = client::SaveState(dir_, c); !saved) return std::unexpected(fail(humanize(saved.error())));
  {
    std::lock_guard lock(mu_);
    state_ = std::make_shared<const client::LocalState>(std::move(c));
    peers_ = peerList(answer->Peers);
    networks_ = answer->Networks;
    busy_ = false;
    busyText_.clear();
    actionError_.clear();
    haveApplied_ = false;  // the connect below rebuilds the tunnel
  }
  publish();
  // action_ is still held, as connectLocked requires.
  return connectLocked();
}

Status App::AcceptInvite(const std::string& code) {
  std::string trimmed(trimSpace(code));
  // Refused before action_ is taken, so an empty code is answered at once even during a long
  // action.
  if (trimmed.empty()) return std::unexpected(fail("请填写邀请码"));
  types::RegisterRequest r;
  r.InviteCode = trimmed;
  return switchNetwork(r);
}

Status App::UsePersonal() {
  types::RegisterRequest r;
  r.UsePersonal = true;
  return switchNetwork(r);
}

// Does not take action_, so it need not wait for a connect. The shared pointer keeps the state
// readable during the request even if a log-out resets state_.
Status App::CreateInvite() {
  std::shared_ptr<const client::LocalState> state;
  {
    std::lock_guard lock(mu_);
    state = state_;
  }
  if (!state || state->Token.empty()) return std::unexpected(fail("请先登录"));
  auto invite = client::NewAPI(state->ControlURL).CreateInvite(state->Token);
  if (!invite) {
    logLine("invite failed: " + invite.error().message());
    return std::unexpected(fail(humanize(invite.error())));
  }
  {
    std::lock_guard lock(mu_);
    inviteCode_ = invite->Code;
    actionError_.clear();
  }
  publish();
  return {};
}

Status App::Logout() {
  {
    std::lock_guard action(action_);
    (void)disconnectLocked();
    std::shared_ptr<meshdns::Server> dns;
    {
      // The state goes in the same step as the responder: a responder sync running meanwhile
      // then finds no state and cannot start a responder that would outlive the sign-out.
      std::lock_guard lock(mu_);
      dns = std::move(dns_);
      dns_.reset();
      state_.reset();
      // An empty list, not a null pointer, because readers dereference peers_ unchecked.
      peers_ = peerList({});
      phase_ = kPhaseSetup;
      haveApplied_ = false;
    }
    // Closed after mu_ is released, so readers do not wait for the responder to stop.
    if (dns) (void)dns->Close();
    (void)platform::removeFile(client::StatePath(dir_));
    // The tunnel's file holds the same private key as the state file.
    (void)platform::removeFile(platform::joinPath(dir_, wg::kConfFileName));
  }
  // Both files were removed while action_ was held, so a sign-in waiting for it cannot lose the
  // files it writes next. Publishing needs only mu_.
  publish();
  return {};
}

}  // namespace korvane::app
