/*
 * Turns an optional environment setting into certificate text, read afresh on each call. No name
 * means success with nothing inside; a name must pass checks of file type, size and content, and a
 * failed check returns an error built by extraTrustError.
 */
#include "platform/http_trust.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/system.h"

namespace korvane::platform {

Error extraTrustError(const std::string& path, const std::string& reason) {
  return Error("tls: cannot use the CA file named by " + std::string(kCaFileVariable) + " (" + path + "): " + reason);
}

Result<std::optional<ExtraTrust>> extraTrust() {
  auto path = getEnv(kCaFileVariable);
  if (!path || path->empty()) return std::optional<ExtraTrust>();
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::u8path(*path);
  // Checked before the open, because opening a FIFO for reading would wait for a writer.
  if (!std::filesystem::is_regular_file(p, ec)) {
    return err(extraTrustError(*path, ec ? ec.message() : "not a regular file"));
  }
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return err(extraTrustError(*path, ec.message()));
  if (size > kMaxCaFileBytes) return err(extraTrustError(*path, "larger than 1 MiB"));
  std::ifstream in(p, std::ios::binary);
  if (!in) return err(extraTrustError(*path, "cannot be opened"));
  ExtraTrust t{*path, std::string(std::istreambuf_iterator<char>(in), {})};
  // The file may grow after the size query, so the text actually read is measured too; exactly
  // 1048576 bytes still passes.
  if (t.pem.size() > kMaxCaFileBytes) return err(extraTrustError(*path, "larger than 1 MiB"));
  if (t.pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return err(extraTrustError(*path, "no PEM certificate in it"));
  }
  return std::optional<ExtraTrust>(std::move(t));
}

}  // namespace korvane::platform
