#include "platform/process.h"

#include "platform/windows/win_util.h"

#include <array>
#include <memory>

#include "platform/windows/command_line.h"

namespace korvane::platform {

using windows_detail::Handle;
using windows_detail::widen;
using windows_detail::winError;

Result<ProcessResult> runProcess(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return err("run: no program given");
  for (const auto& a : argv) {
    // A NUL would end the argument early in the child: it would run something else.
    if (a.find('\0') != std::string::npos) return err("run " + argv[0] + ": argument contains a NUL byte");
  }
  auto cmdline = windows_detail::quoteCommandLine(argv);
  if (!cmdline) return err(wrap(cmdline.error(), "run " + argv[0] + ": "));
  std::wstring line = widen(*cmdline);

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
  // at the same moment, and those must not leak into this child.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  auto attrBuf = std::make_unique<unsigned char[]>(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return err(winError("run", argv[0], ::GetLastError()));
  }
  std::array<HANDLE, 2> inherit = {writeEnd.get(), nul.get()};
  const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                  sizeof(HANDLE) * inherit.size(), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = listed ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  // No application name: the first word of the command line is looked up on the search path,
  // and no shell ever reads the line.
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                            (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                        nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return err(winError("run", argv[0], startError));
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copy of the writing end must go, or reading would never see the end of the output.
  writeEnd.reset();
  nul.reset();

  ProcessResult result;
  std::array<char, 4096> buf;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) {
      break;  // ERROR_BROKEN_PIPE: every writer has closed its end
    }
    result.output.append(buf.data(), n);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return err(winError("run", argv[0], ::GetLastError()));
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace korvane::platform
