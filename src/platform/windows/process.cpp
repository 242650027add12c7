#include "platform/process.h"

#include "platform/windows/win_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/failure_text.h"
#include "platform/windows/command_line.h"

namespace korvane::platform {

using text_detail::quoted;
using windows_detail::Handle;
using windows_detail::widen;
using windows_detail::winError;

namespace {

// The file a bare program name stands for. System tools (netsh, route, powershell, cmd, …) are
// looked up in the system folder only: in an elevated process, a program of the same name in
// the current folder or beside our own program must never stand in for them. Names with a
// folder in them are taken as they are.
std::optional<std::wstring> programPath(const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) return widen(name);
  const std::wstring system = windows_detail::systemDirectory();
  if (system.empty()) return std::nullopt;
  std::wstring file = widen(name);
  if (!asciiLower(name).ends_with(".exe")) file += L".exe";
  for (const std::wstring& dir : {system, system + L"\\WindowsPowerShell\\v1.0"}) {
    const std::wstring candidate = dir + L"\\" + file;
    const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv) {
  return runProcess(argv, processTimeLimit());
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (argv.empty() || argv[0].empty()) return err("run: no program given");
  for (const auto& a : argv) {
    // A NUL would end the argument early in the child: it would run something else.
    if (a.find('\0') != std::string::npos) return err("run " + argv[0] + ": argument contains a NUL byte");
  }
  auto cmdline = windows_detail::quoteCommandLine(argv);
  if (!cmdline) return err(wrap(cmdline.error(), "run " + argv[0] + ": "));
  std::wstring line = widen(*cmdline);
  const auto program = programPath(argv[0]);
  if (!program) {
    return err(Error("exec: " + quoted(argv[0]) + ": executable file not found in the system folder",
                     ERROR_FILE_NOT_FOUND));
  }

  // One pipe for standard output and standard error, so the child's writes interleave as
  // it made them. Only the writing end is inheritable, and only it is handed to the child.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inheritable, 0)) return err(winError("run", argv[0], ::GetLastError()));
  Handle readEnd(r), writeEnd(w);
  if (!::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
    return err(winError("run", argv[0], ::GetLastError()));
  }
  // Standard input reads nothing: a tool that asks a question must not wait for an answer.
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return err(winError("run", argv[0], ::GetLastError()));

  // Limit inheritance to these two handles: other tasks may be creating inheritable handles
  // at the same moment, and those must not leak into this child. Without the list the child
  // would inherit every one of them, so a failure here stops the start.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  auto attrBuf = std::make_unique<unsigned char[]>(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return err(winError("run", argv[0], ::GetLastError()));
  }
  std::array<HANDLE, 2> inherit = {writeEnd.get(), nul.get()};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   sizeof(HANDLE) * inherit.size(), nullptr, nullptr)) {
    const DWORD e = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return err(winError("run", argv[0], e));
  }

  // Everything the child starts stays in this job, so that ending it at its time limit ends
  // all of it (and so every holder of the pipe).
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // The program by its full path; no shell ever reads the line. Started suspended so that it
  // is in the job before it can start anything itself.
  const BOOL started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                            EXTENDED_STARTUPINFO_PRESENT,
                                        nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return err(winError("run", argv[0], startError));
  Handle process(pi.hProcess), thread(pi.hThread);
  const bool inJob = job.valid() && ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  // Our copy of the writing end must go, or reading would never see the end of the output.
  writeEnd.reset();
  nul.reset();

  // Anonymous pipes cannot be read with a time-out: a reader task drains the pipe while this
  // one keeps the clock, and says when it is done through an event.
  Handle drained(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!drained.valid()) {
    ::TerminateProcess(process.get(), 1);
    return err(winError("run", argv[0], ::GetLastError()));
  }
  ProcessResult result;
  std::atomic<HANDLE> readerThread{nullptr};
  std::thread reader([&] {
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      readerThread = self;
    }
    std::array<char, 4096> buf;
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) {
        break;  // ERROR_BROKEN_PIPE: every writer has closed its end
      }
      result.output.append(buf.data(), n);
    }
    ::SetEvent(drained.get());
  });
  auto msLeft = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7ffffffe));
  };
  const std::array<HANDLE, 2> both = {drained.get(), process.get()};
  bool timedOut = ::WaitForMultipleObjects(2, both.data(), TRUE, msLeft()) == WAIT_TIMEOUT;
  if (timedOut) {
    if (inJob) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    // With the whole job gone the pipe closes; a child outside the job may still hold it.
    while (::WaitForSingleObject(drained.get(), 1000) == WAIT_TIMEOUT) {
      if (HANDLE t = readerThread.load()) ::CancelSynchronousIo(t);
    }
  }
  reader.join();
  if (HANDLE t = readerThread.load()) ::CloseHandle(t);
  ::WaitForSingleObject(process.get(), INFINITE);
  if (timedOut) {
    return err(Error(argv[0] + ": timeout after " + std::to_string(limit.count()) + "ms; the process was ended",
                     ERROR_TIMEOUT));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return err(winError("run", argv[0], ::GetLastError()));
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace korvane::platform
