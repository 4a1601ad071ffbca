// The Windows side of the platform layer.
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform.h"

namespace vyn::platform {
namespace {

// The first call asks for the length, the second fills the string. Empty input returns early
// because the conversion treats a length of zero as an error.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

void set_app_user_model_id(std::string_view id) {
  std::wstring wid(id.begin(), id.end());  // the id is ASCII
  SetCurrentProcessExplicitAppUserModelID(wid.c_str());
}

std::optional<std::string> user_name() {
  wchar_t buf[257];
  DWORD n = 257;
  // On success n counts the closing null: "Ann" gives 4, and 3 characters are kept. A count of 1
  // is an empty name.
  if (!GetUserNameW(buf, &n) || n <= 1) return std::nullopt;
  return utf8(std::wstring(buf, n - 1));
}

std::filesystem::path program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot learn the program's own path");
    // A path that does not fit is cut and n equals the buffer's size, so just a smaller n proves
    // it complete. Otherwise the buffer doubles, from 260 to 520 and so on, and the call is
    // repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::absolute(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path program_dir() { return program_path().parent_path(); }

std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }

void shell_open(const std::filesystem::path& file) {
  // The returned value is no real handle: above 32 means success, anything else failure. Unlike
  // the POSIX version, this does not wait for an exit status.
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "ShellExecute");
}

// ---- files that no other user can swap

namespace {

// Takes the thread's last error when called, so no other system call may come between the failure
// and this.
std::system_error os_error(const char* what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

[[noreturn]] void refuse(const std::filesystem::path& dir, const char* why) {
  throw std::filesystem::filesystem_error(std::string("refusing a folder that ") + why, dir,
                                          std::make_error_code(std::errc::permission_denied));
}

// The first query has no buffer and just reports the size needed. The structure returned holds
// pointers into its own buffer, so the vector must be kept as long as a SID taken from it is in
// use.
std::vector<BYTE> token_info(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw os_error("OpenProcessToken");
  DWORD n = 0;
  GetTokenInformation(token, what, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  const BOOL ok = GetTokenInformation(token, what, buf.data(), n, &n);
  CloseHandle(token);
  if (!ok) throw os_error("GetTokenInformation");
  return buf;
}

// This user, or the owner that this user's new files get (the Administrators
// group for an elevated administrator).
bool ours(PSID owner) {
  // Both buffers stay in named variables because the SIDs compared below lie inside them.
  const auto user = token_info(TokenUser);
  const auto dflt = token_info(TokenOwner);
  return EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) ||
         EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(dflt.data())->Owner);
}

// Joining an absolute name would replace dir altogether, so name has to be a plain file name.
std::wstring inside(const std::filesystem::path& dir, const std::string& name) { return (dir / name).wstring(); }

}  // namespace

// -1 is both INVALID_HANDLE_VALUE and the mark of a file that was closed or moved from.
NewFile::~NewFile() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

void NewFile::write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(h_), data.data(), chunk, &n, nullptr)) throw os_error("write");
    data.remove_prefix(n);
  }
}

void NewFile::close() {
  if (h_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  // Marked closed before the call, so that the destructor does not close the handle a second time
  // if this throws.
  h_ = -1;
  if (!CloseHandle(h)) throw os_error("close");
}

// The folder is held open without delete sharing, so it cannot be renamed or
// replaced while it is in use. Other users' writes: the per-user temporary
// folder admits none, and a folder made here takes its access list from it,
// so the owner check is the one that matters.
PrivateDir::PrivateDir(const std::filesystem::path& dir) : path_(dir) {
  // Reports the last error, so a code obtained in another way must be stored with SetLastError
  // first, as done for GetSecurityInfo below.
  auto fail = [&](const char* what) {
    throw std::filesystem::filesystem_error(what, dir,
                                            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  };
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    fail("cannot create the folder");
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // itself, so the checks see the link and not its target; READ_CONTROL is needed to read the
  // owner.
  HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open the folder");
  // Closes the handle when a check below throws, as the destructor does not run for an unfinished
  // object.
  std::unique_ptr<void, decltype(&CloseHandle)> hold(h, CloseHandle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) fail("cannot open the folder");
  // Tested before the folder attribute, because a link to a folder carries both.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) refuse(dir, "is a symbolic link");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) refuse(dir, "is not a folder");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD rc =
          GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
      rc != ERROR_SUCCESS) {
    SetLastError(rc);
    fail("cannot open the folder");
  }
  // owner points into this descriptor, so it must not be freed before the check on the next line.
  std::unique_ptr<void, decltype(&LocalFree)> hold_sd(sd, LocalFree);
  if (!ours(owner)) refuse(dir, "belongs to another user");
  // The checks are over: ownership of the handle passes from hold to the object, whose destructor
  // closes it.
  h_ = reinterpret_cast<std::intptr_t>(hold.release());
}

PrivateDir::~PrivateDir() { CloseHandle(reinterpret_cast<HANDLE>(h_)); }

NewFile PrivateDir::create(const std::string& name) const {
  const std::wstring file = inside(path_, name);
  // A missing file is fine; a subfolder of that name makes DeleteFileW fail and so throws.
  if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) throw os_error("remove");
  // CREATE_NEW fails if the name exists again by now. Share mode 0 keeps others from opening the
  // file while it is being written, which also means that it must be closed before rename or
  // remove can work on it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error("create");
  return NewFile(reinterpret_cast<std::intptr_t>(h));
}

void PrivateDir::remove(const std::string& name) const noexcept { DeleteFileW(inside(path_, name).c_str()); }

void PrivateDir::rename(const std::string& from, const std::string& to) const {
  // Without MOVEFILE_REPLACE_EXISTING an existing target would make the call fail, whereas
  // renameat on POSIX replaces it by itself.
  if (!MoveFileExW(inside(path_, from).c_str(), inside(path_, to).c_str(), MOVEFILE_REPLACE_EXISTING))
    throw std::filesystem::filesystem_error("cannot rename", path_ / from, path_ / to,
                                            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}
void widen_display_socket(int) {}

void ensure_std_streams() {
  // A program without a console starts without usable standard streams.
  if (_fileno(stdin) < 0) std::freopen("NUL", "r", stdin);
  // The streams are tested one by one, so one that was redirected to a file keeps its target while
  // the others get NUL.
  if (_fileno(stdout) < 0) std::freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) std::freopen("NUL", "w", stderr);
}

}  // namespace vyn::platform
