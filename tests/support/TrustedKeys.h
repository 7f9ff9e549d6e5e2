// The administrator's trusted service keys, as the plug-in reads them from
// its machine policy key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/registry.h"
#include "win32/text.h"

namespace qtest {

// Replaces the trusted keys with `keys`; none removes the policy key.
inline void TrustServiceKeys(const std::vector<std::u16string>& keys) {
  constexpr char16_t kPolicy[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicy);
  if (keys.empty()) return;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicy, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string multi;
  for (const auto& k : keys) multi += k + u'\0';
  multi += u'\0';
  ASSERT_EQ(RegSetValueExW(key, u"TrustedServiceKeys", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                           static_cast<DWORD>(multi.size() * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The key on the first line of what `quelt_extservice public-key` printed.
inline std::u16string PrintedServiceKey(const std::string& printed) {
  std::string line = printed.substr(0, printed.find('\n'));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return qw::Utf8ToWide(line);
}

}  // namespace qtest
