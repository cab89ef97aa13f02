// The version information of quorvel-bridge.exe and quorvel-tap.exe, read as
// Explorer and PowerShell's VersionInfo read it: the file and product
// versions, as numbers and as text, are the repository's version, and each
// names itself and its copyright.
#include <windows.h>
// winver.h needs the types of windows.h first.
#include <gtest/gtest.h>
#include <winver.h>

#include <string>
#include <vector>

#include "quorvel_version.h"

namespace {

// A program of the build tree, found from this test's own place in it.
std::wstring program_path(const std::wstring& folder, const std::wstring& name) {
  wchar_t self[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, size);
  path.resize(path.rfind(L'\\'));  // tests\unit
  path.resize(path.rfind(L'\\'));  // tests
  path.resize(path.rfind(L'\\'));  // the build tree
  return path + L"\\src\\" + folder + L"\\" + name + L".exe";
}

std::wstring widen(const std::string& text) {
  return {text.begin(), text.end()};
}

struct Program {
  const wchar_t* folder;
  const wchar_t* name;
  const wchar_t* description;
};

class VersionInformation : public ::testing::TestWithParam<Program> {};

TEST_P(VersionInformation, IsTheRepositorysVersionWithItsNames) {
  const Program program = GetParam();
  const std::wstring path = program_path(program.folder, program.name);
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
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), QUORVEL_VERSION_BUILD);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  const std::pair<const wchar_t*, std::wstring> strings[] = {
      {L"FileVersion", widen(QUORVEL_VERSION)},
      {L"ProductVersion", widen(QUORVEL_VERSION)},
      {L"ProductName", L"Quorvel Router Bridge"},
      {L"FileDescription", program.description},
      {L"InternalName", program.name},
      {L"OriginalFilename", std::wstring(program.name) + L".exe"},
      {L"LegalCopyright", L"Copyright (C) 2026 Quorvel. All rights reserved."},
  };
  for (const auto& [name, expected] : strings) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(
        ::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << "no " << std::string(query.begin(), query.end());
    EXPECT_EQ(std::wstring(value), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, VersionInformation,
    ::testing::Values(Program{L"bridge", L"quorvel-bridge", L"Quorvel Router Bridge"},
                      Program{L"tap", L"quorvel-tap", L"Quorvel Router Bridge tap"}));

}  // namespace
