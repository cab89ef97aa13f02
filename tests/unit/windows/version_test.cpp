// The version information of quorvel-bridge.exe, read as Explorer and
// PowerShell's VersionInfo read it: the file and product versions, as
// numbers and as text, are the project's version.
#include <windows.h>
// winver.h needs the types of windows.h first.
#include <gtest/gtest.h>
#include <winver.h>

#include <string>
#include <vector>

namespace {

// The build tree's bridge, found from this test's own place in it.
std::wstring bridge_path() {
  wchar_t self[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, size);
  path.resize(path.rfind(L'\\'));  // tests\unit
  path.resize(path.rfind(L'\\'));  // tests
  path.resize(path.rfind(L'\\'));  // the build tree
  return path + L"\\src\\bridge\\quorvel-bridge.exe";
}

std::wstring widen(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(VersionInformation, FileAndProductVersionAreTheProjectVersion) {
  const std::wstring path = bridge_path();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information, error " << ::GetLastError();
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), QUORVEL_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), QUORVEL_VERSION_MINOR);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), QUORVEL_VERSION_PATCH);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  for (const wchar_t* name : {L"FileVersion", L"ProductVersion", L"ProductName"}) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(
        ::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << "no " << std::string(query.begin(), query.end());
    const std::wstring expected =
        std::wstring(name) == L"ProductName" ? L"Quorvel Router Bridge" : widen(QUORVEL_VERSION);
    EXPECT_EQ(std::wstring(value), expected);
  }
}

}  // namespace
