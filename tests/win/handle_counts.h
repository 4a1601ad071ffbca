// What handles this process holds, by kind of object. Wine keeps no count of a
// process's handles (GetProcessHandleCount gives 0), but the system's handle
// table lists each of them with its owner, so a leaked process, thread, token
// or any other handle shows.
#pragma once
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vyn_winsvc/win_error.h"

namespace vyn_winsvc::test {

struct HandleCounts {
  std::map<std::string, int> by_kind;  // "Process", "Thread", "Token", "Event", ...
  bool operator==(const HandleCounts&) const = default;
  int of(const std::string& kind) const {
    const auto it = by_kind.find(kind);
    return it == by_kind.end() ? 0 : it->second;
  }
  friend std::ostream& operator<<(std::ostream& out, const HandleCounts& c) {
    for (const auto& [kind, n] : c.by_kind) out << kind << "=" << n << " ";
    return out;
  }
};

inline HandleCounts handle_counts() {
  // The system's extended handle table (SystemExtendedHandleInformation).
  struct Entry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT back_trace;
    USHORT type_index;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr auto kExtendedHandles = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  std::vector<std::uint64_t> buf(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS s =
        NtQuerySystemInformation(kExtendedHandles, buf.data(), static_cast<ULONG>(buf.size() * sizeof buf[0]), &needed);
    if (s == static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buf.resize(buf.size() * 2);
      continue;
    }
    if (s < 0) throw std::runtime_error("NtQuerySystemInformation failed");
    break;
  }
  HandleCounts counts;
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    const Entry& e = table->entries[i];
    if (e.process_id != GetCurrentProcessId()) continue;
    alignas(8) unsigned char info[512] = {};
    std::string kind = "type " + std::to_string(e.type_index);
    if (NtQueryObject(reinterpret_cast<HANDLE>(e.handle), ObjectTypeInformation, info, sizeof info, nullptr) >= 0) {
      const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(info);
      kind = to_utf8(std::wstring_view(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t)));
    }
    ++counts.by_kind[kind];
  }
  return counts;
}

}  // namespace vyn_winsvc::test
