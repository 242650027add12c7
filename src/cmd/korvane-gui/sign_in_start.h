// Starting the program when the user signs in to Windows: the per-user choice (off unless the
// user or the installer's preset says otherwise) and the scheduled task that carries it out.
// The task runs the program with the highest rights the user has, so an administrator's
// program, which needs them for the tunnel, starts without a consent prompt at every sign-in.
// Thread-safe: no state of its own; the registry and the task scheduler serialise the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wg/command_runner.h"

namespace korvane::gui {

inline constexpr const char* kSignInTaskName = "Tessaly";
// The argument the task starts the program with: straight into the tray, no window.
inline constexpr const char* kBackgroundSwitch = "--background";
// Where the choice lives: HKEY_CURRENT_USER for the user's own, HKEY_LOCAL_MACHINE for the
// installer's preset, which applies while the user has not chosen.
inline constexpr const wchar_t* kSettingsKey = L"Software\\Tessaly";
inline constexpr const wchar_t* kStartAtSignInValue = L"StartAtSignIn";
// Set per user while a task made for that user may exist, so turning the choice off (or the
// preset changing under a user who never chose) removes it once instead of at every start.
inline constexpr const wchar_t* kTaskMadeValue = L"StartAtSignInTaskMade";

// The task's definition: a logon trigger for `user` only, run as `user` when signed in with the
// highest available rights, `program` started with the background switch. No time limit
// (the scheduler would otherwise end the program after three days), started on battery too,
// one instance at a time, at the normal priority (not the scheduler's lowered default).
std::string signInTaskXml(const std::string& program, const std::string& user);

// schtasks /Create /TN Tessaly /XML <file> /F, and schtasks /Delete /TN Tessaly /F.
std::vector<std::string> createTaskArgs(const std::string& xmlPath);
std::vector<std::string> deleteTaskArgs();

// The task as `xml` (written to `xmlPath` as UTF-16 with a byte-order mark, as the scheduler
// reads it, and removed again), or its removal. The error is schtasks's trimmed output, or
// the run's own error when it printed nothing.
Status createSignInTask(wg::CommandRunner& run, const std::string& xml, const std::string& xmlPath);
Status deleteSignInTask(wg::CommandRunner& run);

// The effective choice: the user's own when set, else the installer's preset, else off.
bool startAtSignInWanted();
// Records the user's own choice.
Status setStartAtSignIn(bool on);

// Brings the task in line with the choice for the running program: made (again, pointing at
// this program file) when wanted; removed when not wanted and one was made for this user.
// A preset that turns it on is kept as the user's own choice from then on.
// Made again at every start while wanted, not only when the choice changes: an uninstall takes
// the task away as the system, which cannot reach each user's record of having made it.
// Logs what it did and what failed; never fails the caller.
void applyStartAtSignIn(wg::CommandRunner& run);

// "DOMAIN\name" of the signed-in user (only the name when no domain is known).
std::string signedInUser();

}  // namespace korvane::gui
