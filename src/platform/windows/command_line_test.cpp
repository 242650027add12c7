/*
 * Checks command line quoting by letting Windows split the built lines again and comparing the
 * result with the arguments that went in. A few lines are also compared literally, to pin down
 * that quotes appear only where needed. The last two tests start from runProcess instead and look
 * at captured output, the exit code and a refused argument.
 */
#include "platform/windows/command_line.h"

#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane::platform::windows_detail {
namespace {

// What the child's runtime makes of the line: CommandLineToArgvW follows the same rules as
// the C runtime for everything our quoting produces.
std::vector<std::string> split(const std::string& line) {
  int argc = 0;
  const std::wstring wide = widen(line);
  // The pointers and the strings they point to share one block, so a single LocalFree releases
  // everything once the strings are copied.
  wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(CommandLineTest, ArgumentsSurviveTheRoundTrip) {
  // The hard cases are backslashes next to quotes. Two backslashes before an inner quote become
  // five and the quote, while the bare "trailing\" has no blank and goes out unquoted and
  // unchanged.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"fully quoted\"",
      "trailing\\",
      "trailing backslash and blank\\",
      "C:\\Program Files\\x\\",
      "back\\\\\"slashes then quote",
      "\\\\server\\share",
      "name=Tessaly dir=in",
      "& | < > ^ %PATH% !x!",  // shell characters mean nothing: no shell reads the line
      "中文 é",
  };
  for (const auto& a : args) {
    auto line = quoteCommandLine({"netsh", a});
    ASSERT_TRUE(line) << line.error().message();
    const auto back = split(*line);
    // The count comes first: an empty argument that was not written as a pair of quotes would
    // vanish here, and back[1] would not exist.
    ASSERT_EQ(back.size(), 2u) << *line;
    EXPECT_EQ(back[0], "netsh");
    EXPECT_EQ(back[1], a) << "line: " << *line;
  }
  auto many = quoteCommandLine({"route", "add", "100.64.0.0", "mask", "255.192.0.0", "a b"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, "route add 100.64.0.0 mask 255.192.0.0 \"a b\"");
}

TEST(CommandLineTest, ProgramNameIsQuotedPlainlyAndNeverCarriesAQuote) {
  auto line = quoteCommandLine({"C:\\Program Files\\Tool\\tool.exe", "x"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "\"C:\\Program Files\\Tool\\tool.exe\" x");
  EXPECT_EQ(split(*line)[0], "C:\\Program Files\\Tool\\tool.exe");
  EXPECT_FALSE(quoteCommandLine({"evil\" & calc", "x"}));
  EXPECT_FALSE(quoteCommandLine({}));
}

TEST(ProcessWindowsTest, OutputOfBothStreamsIsCaptured) {
  // The second echo is redirected to the error stream. Exit code 4 must arrive as part of a
  // successful result: a child that fails is not a failure to run it.
  auto got = runProcess({"cmd", "/c", "echo to-out& echo to-err 1>&2& exit 4"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->exitCode, 4);
  EXPECT_NE(got->output.find("to-out"), std::string::npos) << got->output;
  EXPECT_NE(got->output.find("to-err"), std::string::npos) << got->output;
}

TEST(ProcessWindowsTest, NulInsideAnArgumentIsRefused) {
  // The explicit length of 7 keeps the NUL and the "echo" after it; built from the literal alone,
  // the string would end at "/c".
  EXPECT_FALSE(runProcess({"cmd", std::string("/c\0echo", 7)}));
}

}  // namespace
}  // namespace korvane::platform::windows_detail
